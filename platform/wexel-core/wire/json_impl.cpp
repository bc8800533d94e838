// Boost.JSON is used header-only here: this is its one compiled translation unit.
#include <boost/json/src.hpp>
