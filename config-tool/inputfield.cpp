/*
 * Implements the one-line field on curses. readLine keeps the value in text with cursor as an
 * index into it, applies each key to the text and redraws the whole field after every key. echo
 * decides whether the characters or the mask character are drawn. The static asserts tie the
 * tool's key constants to the curses codes, so readLine's comparisons match what wgetch returns.
 */
#include "config-tool/inputfield.h"

#define NCURSES_NOMACROS
#include <curses.h>

#include "config-tool/setupconst.h"

static_assert(setupconst::kKeyEnter == KEY_ENTER, "key code");
static_assert(setupconst::kKeyLeft == KEY_LEFT, "key code");
static_assert(setupconst::kKeyRight == KEY_RIGHT, "key code");
static_assert(setupconst::kKeyBackspace == KEY_BACKSPACE, "key code");
static_assert(setupconst::kKeyDelete == KEY_DC, "key code");

bool isPrintableKey(int key) {
    return key >= setupconst::kFirstPrintable && key <= setupconst::kLastPrintable;
}

InputField::InputField()
    : maxLength(setupconst::kDefaultMaxLength),
      echo(false),
      mask(setupconst::kDefaultMask),
      rowOffset(0),
      cursor(0),
      row(0),
      col(0) {}

// Ends curses mode unless it has ended already: a second end would emit the alternate screen's
// end again, after the tool's last messages, and take them off the screen.
InputField::~InputField() {
    if (!isendwin()) endwin();
}

void InputField::setPosition(int newRow, int newCol) {
    row = newRow;
    col = newCol;
}

// getmaxx gives -1 without a screen, hence -2.
void InputField::fitToScreen() { maxLength = getmaxx(stdscr) - 1; }

void InputField::echoOn() {
    echo = true;
    ::echo();
}

void InputField::echoOff() {
    echo = false;
    ::noecho();
}

void InputField::setMask(char newMask) { mask = newMask; }

void InputField::placeCursor() {
    wmove(stdscr, row + rowOffset, col + cursor);
    wrefresh(stdscr);
}

void InputField::blank() {
    wmove(stdscr, row, col);
    // Spaces run from col up to maxLength as a column limit; with col 30 and maxLength 79, cells
    // 30 to 78 (49 cells) are blanked.
    for (int c = col; c < maxLength; ++c) waddch(stdscr, ' ');
    wmove(stdscr, row, col);
    wrefresh(stdscr);
}

void InputField::redraw() {
    blank();
    wmove(stdscr, row, col);
    // Each character takes one cell, drawn as typed when echo is on and as the mask character
    // otherwise.
    for (char c : text) waddch(stdscr, static_cast<unsigned char>(echo ? c : mask));
    placeCursor();
}

std::string InputField::readLine() {
    using namespace setupconst;
    text.clear();
    rowOffset = 0;
    cursor = 0;
    redraw();
    // Once input has ended the loop is skipped, so the read returns the just-emptied text without
    // waiting.
    while (!ended) {
        // The field draws the value itself; the screen library never echoes a key.
        ::noecho();
        int key = wgetch(stdscr);
        // Echo is restored after each key so that the mode chosen by echoOn holds between reads.
        if (echo) ::echo();
        if (key == ERR) {
            // End of terminal input or a read error: nothing more will come.
            ended = true;
            break;
        }
        if (key == kKeyLineFeed || key == kKeyEnter) break;
        const int length = static_cast<int>(text.size());
        if (key == kKeyLeft) {
            if (cursor > 0) {
                --cursor;
                placeCursor();
                continue;
            }
        } else if (key == kKeyRight) {
            // Right moves at most to one past the last character and never reaches maxLength.
            if (cursor < maxLength && cursor < length) {
                ++cursor;
                placeCursor();
                continue;
            }
        } else if (key == kKeyBackspace) {
            // Backspace removes the character before the cursor; at the start of the value it
            // changes nothing but still redraws.
            if (!text.empty() && cursor > 0) {
                --cursor;
                text.erase(static_cast<size_t>(cursor), 1);
            }
        } else if (key == kKeyDelete) {
            if (!text.empty() && cursor < length) text.erase(static_cast<size_t>(cursor), 1);
        } else if (isPrintableKey(key) && cursor < maxLength && length < maxLength) {
            text.insert(static_cast<size_t>(cursor), 1, static_cast<char>(key));
            ++cursor;
        }
        redraw();
    }
    redraw();
    return text;
}

std::string InputField::readSecret() {
    // The caller's echo setting survives the read: when echo is on it is switched off for the read
    // and back on afterwards.
    if (!echo) return readLine();
    echoOff();
    std::string value = readLine();
    echoOn();
    return value;
}
