#pragma once
// System libraries opened when first needed instead of linked. A linked library is loaded and
// relocated at every start, with every library it needs in turn, whether the run uses it or not:
// the HTTP client's libcurl, the archive writer's libzip, the mDNS client's Avahi and the system
// bus client's module (which alone links the bus libraries) are opened by their first use
// instead, once, and stay open for the rest of the run.
//
// A user lists the functions it calls once, as an X macro, and keeps one table of them:
//
//     #define ZIP_FUNCTIONS(X) X(zip_open_from_source) X(zip_close)
//     struct zip_api {
//         ZIP_FUNCTIONS(QD_LIBRARY_FUNCTION)
//         std::string failure;
//     };
//     const zip_api& zip() {
//         static const zip_api api = platform::open_library<zip_api>(QD_LIBZIP_SONAME,
//             [](zip_api& t, platform::library& lib) { ZIP_FUNCTIONS(QD_LIBRARY_FIND) });
//         ...
//
// and calls through it: zip().zip_close(za). The declarations come from the library's own
// headers, so each pointer has the function's own type.

#include <string>
#include <utility>

namespace qd::platform {

// An opened library is never closed: the functions looked up stay valid for the run.
class library {
public:
    // Opens the library by its run-time name (its soname); failure() tells why it could not be.
    explicit library(const char* soname);
    library(const library&) = delete;
    library& operator=(const library&) = delete;

    // Looks `name` up into `fn`; the first one missing is remembered as the failure.
    template <class F> void find(F*& fn, const char* name) {
        fn = reinterpret_cast<F*>(lookup(name));
    }

    bool usable() const { return failure_.empty(); }
    // Why the library cannot be used, as a log line would say it; empty when it can.
    const std::string& failure() const { return failure_; }
    // For a check of the user's own (a build the service cannot work with).
    void fail(std::string why);

private:
    void* lookup(const char* name);
    void* handle_ = nullptr;
    std::string soname_;
    std::string failure_;
};

// The table T (which has a `std::string failure` member) filled by `fill(T&, library&)`, or
// with the failure of the opening or of a lookup.
template <class T, class Fill> T open_library(const char* soname, Fill&& fill) {
    T table;
    library lib(soname);
    if (lib.usable())
        std::forward<Fill>(fill)(table, lib);
    table.failure = lib.failure();
    return table;
}

} // namespace qd::platform

// One member of a function table: a pointer of the declared function's type.
#define QD_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;
// Its lookup, inside open_library's fill: `t` the table, `lib` the library.
#define QD_LIBRARY_FIND(name) lib.find(t.name, #name);
