// Linked into every program and library of the address build (-fsanitize=address,undefined):
// sends the reports of the undefined-behaviour checks where UBSAN_OPTIONS' log_path names. With
// GCC the two runtimes are separate libraries, and the undefined-behaviour runtime's own call that
// would set its report path reaches the address runtime's function of the same name instead, so
// its reports went to standard error, where a child process's are lost. Its own function, found
// in its own library, is called here once at load.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The value of `name` in a sanitizer option string ("a=1:log_path=/x:b=2"); "" when absent.
std::string optionValue(const char* options, const char* name) {
    const std::size_t length = std::strlen(name);
    for (const char* p = options; *p;) {
        const std::size_t item = std::strcspn(p, ": ,\t\n");
        if (item > length && std::strncmp(p, name, length) == 0 && p[length] == '=')
            return std::string(p + length + 1, item - length - 1);
        p += item;
        if (*p) ++p;
    }
    return std::string();
}

__attribute__((constructor)) void setUndefinedBehaviourReportPath() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    if (!options) return;
    static const std::string path = optionValue(options, "log_path");
    if (path.empty()) return;
    void* runtime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!runtime) return;
    using SetPath = void (*)(const char*);
    if (auto set = reinterpret_cast<SetPath>(dlsym(runtime, "__sanitizer_set_report_path")))
        set(path.c_str());
    dlclose(runtime);
}

}  // namespace
