/*
 * Hands the command line to the runner under the name gw-rtu-slave2.
 */
#include "images/runner.h"

int main(int argc, char** argv) { return vb::run_image("gw-rtu-slave2", argc, argv); }
