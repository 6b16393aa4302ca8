// The restart point of the start-up sequence, until the server's start-up
// lands (it defines this itself).
#include <csetjmp>

jmp_buf jumper;
