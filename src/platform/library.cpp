#include <platform/library.hpp>

#include <dlfcn.h>

namespace qd::platform {

library::library(const char* soname) : soname_(soname) {
    // Local: the symbols stay out of the global scope, where a later library could bind to
    // them by accident; the library's own dependencies are found as a linked one's would be.
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        failure_ = soname_ + " could not be loaded" + (why ? std::string(": ") + why : "");
    }
}

void* library::lookup(const char* name) {
    if (!handle_)
        return nullptr;
    void* fn = ::dlsym(handle_, name);
    if (!fn && failure_.empty())
        failure_ = soname_ + " lacks " + name;
    return fn;
}

void library::fail(std::string why) {
    if (failure_.empty())
        failure_ = std::move(why);
}

} // namespace qd::platform
