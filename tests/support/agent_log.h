// The agent's own log as the unit tests read it.
#pragma once

#include <string>

#include "runtime/mylog.h"
#include "tests/support/test_support.h"

namespace rctest {

// The text of the log file with every line logged so far (the writer thread
// is waited for); empty when there is no log.
inline std::string agent_log_text() {
  mylog_flush();
  return read_file(mylog_file()).value_or("");
}

}  // namespace rctest
