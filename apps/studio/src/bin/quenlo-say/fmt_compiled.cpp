// {fmt}'s compiled part, what libfmt.so holds, built into the companion so that its start loads
// no libfmt.so: format-inl.h defines the library's functions, and the two templates that
// format.h leaves to the library are instantiated here for char.
//
// Built as the library is, those two would read the global C++ locale, and linking the C++
// locale doubles the program and sets up a table of every facet at its start. The companion
// never changes the global locale from the classic one, which answers them with no thousands
// separator and "." for the decimal point; {fmt}'s fixed-separator build with a null separator
// gives the same: a null separator turns digit grouping off.
#define FMT_STATIC_THOUSANDS_SEPARATOR '\0'
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
