/*
 * Hands the command line to the runner under the name gw-pab5.
 */
#include "images/runner.h"

int main(int argc, char** argv) { return vb::run_image("gw-pab5", argc, argv); }
