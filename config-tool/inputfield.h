// InputField: the one-line text entry of the configuration tool on the standard curses screen.
// It reads keys at its screen position, draws the value as typed or as mask characters, and
// moves and deletes within the value. Owns only its text; single-threaded like the tool.
// The screen library stays inside inputfield.cpp and screen.cpp (its macros clash with C++).
#pragma once

#include <string>

class InputField {
public:
    InputField();
    // Ends the screen's curses mode unless it has ended already (also when it never started).
    ~InputField();
    InputField(const InputField&) = delete;
    InputField& operator=(const InputField&) = delete;

    void setPosition(int row, int col);
    // maxLength = the screen's last column index; -2 when there is no screen.
    void fitToScreen();
    void echoOn();
    void echoOff();
    void setMask(char mask);

    // Reads one value, ended by Enter, and returns it exactly as typed. When the terminal
    // input ends or fails, the read ends with what was typed so far and inputEnded() turns
    // true; every later read then returns an empty value without waiting.
    std::string readLine();
    // readLine with the value drawn masked.
    std::string readSecret();
    bool inputEnded() const { return ended; }

    void blank();
    void redraw();

protected:
    std::string text;
    int maxLength;
    bool echo;
    char mask;
    int rowOffset;
    int cursor;
    int row;
    int col;

private:
    void placeCursor();
    bool ended = false;
};

// True for the key codes 32 to 126.
bool isPrintableKey(int key);
