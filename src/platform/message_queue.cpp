#include "message_queue.h"
