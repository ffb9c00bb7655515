#include "local_time.h"
