// The ROM console, the COM1 debug printer and the argument splitter.
#pragma once

#include <cstdint>

constexpr int kMaxArgs = 50;
extern char* Argv[kMaxArgs];
extern int Argc;
extern int bLfMode;

uint16_t Getch();
uint16_t Kbhit();
// Pushes a character, or a key word as Getch gives it, into the console
// input queue: 0, or 1 when the queue is full.
uint8_t UngetchI(uint16_t key);
void Putch(char c);
int Puts(const char* s);
int Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int DummyPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void DPUTCH(char c);
void _dPuts(const char* s);
int _dPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

int CmdToArg(char* line);
int CsvStrToArg(char* line);
void SetDelimiter(const char* delims);
void ResetDelimiter();

int ascii_to_hex(char c);
