// Drives one InputField on a real terminal for the field's screen tests. Arguments: the result
// file, then options: row=N col=N max=N mask=C fit secret echo reads=N noscreen. Each read
// appends "<value>|<cursor>|<ended>" to the result file; with noscreen it also records
// the field's length limit as "max=<n>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config-tool/inputfield.h"
#include "config-tool/screen.h"

namespace {

class ProbeField : public InputField {
public:
    int cursorPos() const { return cursor; }
    int limit() const { return maxLength; }
    void setLimit(int n) { maxLength = n; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ofstream out(argv[1], std::ios::app);
    int row = 2, col = 21, reads = 1, max = -1;
    char mask = 0;
    bool fit = false, secret = false, echo = false, noscreen = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("row=", 0) == 0)
            row = std::atoi(a.c_str() + 4);
        else if (a.rfind("col=", 0) == 0)
            col = std::atoi(a.c_str() + 4);
        else if (a.rfind("max=", 0) == 0)
            max = std::atoi(a.c_str() + 4);
        else if (a.rfind("reads=", 0) == 0)
            reads = std::atoi(a.c_str() + 6);
        else if (a.rfind("mask=", 0) == 0)
            mask = a[5];
        else if (a == "fit")
            fit = true;
        else if (a == "secret")
            secret = true;
        else if (a == "echo")
            echo = true;
        else if (a == "noscreen")
            noscreen = true;
    }
    if (!noscreen) startScreen();
    {
        ProbeField field;
        if (fit) field.fitToScreen();
        if (noscreen) out << "max=" << field.limit() << "\n" << std::flush;
        if (mask) field.setMask(mask);
        if (echo) field.echoOn();
        if (max >= 0) field.setLimit(max);
        field.setPosition(row, col);
        for (int i = 0; i < reads; ++i) {
            std::string v = secret ? field.readSecret() : field.readLine();
            out << v << "|" << field.cursorPos() << "|" << field.inputEnded() << "\n" << std::flush;
        }
        if (!noscreen) waitForKey("done");
    }
    return 0;
}
