#include "util/version.h"
