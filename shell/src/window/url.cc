#include "window/url.hh"
