// Boost.URL's compiled part, built into the program (Debian ships it header-only here).
#include <boost/url/src.hpp>
