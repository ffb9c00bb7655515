#include "fault_guard.h"
