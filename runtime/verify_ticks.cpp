#include "runtime/verify_ticks.h"

// Starts 30 s into the count: 6000 ticks of 5 ms.
int g_verify_count = 6000;
std::mutex g_verify_mutex;
