/*
 * Wraps the standard curses screen: startScreen opens it with keypad decoding, the printing calls
 * refresh at once, and endScreen closes it; every other call needs startScreen first.
 */
#include "config-tool/screen.h"

#include <iostream>

#define NCURSES_NOMACROS
#include <curses.h>

void startScreen() {
    initscr();
    keypad(stdscr, TRUE);
}

void endScreen() {
    endwin();
    std::cout << std::endl;
}

void clearScreen() { wclear(stdscr); }

void printText(const char* text) {
    wprintw(stdscr, "%s", text);
    wrefresh(stdscr);
}

void moveCursor(int row, int col) { wmove(stdscr, row, col); }

void clearToEndOfLine() {
    wclrtoeol(stdscr);
    wrefresh(stdscr);
}

int waitForKey(const char* text) {
    wprintw(stdscr, "%s", text);
    wrefresh(stdscr);
    // Echo is off only while this one key is read.
    noecho();
    int key = wgetch(stdscr);
    echo();
    return key == ERR ? -1 : key;
}
