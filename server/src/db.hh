// The storage interface lives in store/; most of the server includes it by this name.
#pragma once
#include "store/db.hh"
