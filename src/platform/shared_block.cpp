#include "shared_block.h"
