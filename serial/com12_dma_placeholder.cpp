// Stand-ins for the DMA receive calls of COM1 and COM2 until their drivers land.
#include <cstdint>

int InstallCom_DMA_1(uint32_t, int, int, int) { return 0; }
int InstallCom_DMA_2(uint32_t, int, int, int) { return 0; }
int ReadComn_DMA_1(char*, int) { return 0; }
int ReadComn_DMA_2(char*, int) { return 0; }
