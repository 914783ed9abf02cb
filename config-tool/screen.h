// The few screen operations of the configuration tool's dialog, on the standard curses screen.
// Free functions over process-wide screen state; single-threaded.
#pragma once

void startScreen();
// Ends curses mode and ends the current line on standard output.
void endScreen();
void clearScreen();
void printText(const char* text);
void moveCursor(int row, int col);
void clearToEndOfLine();
// Prints the text and waits for one key; the key code, or -1 when the terminal input ended.
int waitForKey(const char* text);
