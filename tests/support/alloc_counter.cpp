// The binary's one definition of the counting allocation functions.
#define ORVANE_ALLOC_COUNTER_DEFINE
#include "alloc_counter.h"
