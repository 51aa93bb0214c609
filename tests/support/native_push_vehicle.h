// A vehicle whose agent pushes the camera itself (native push) through a
// loopback signaling server.
#pragma once

#include <string>

#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace rctest {

// A vehicle of model `number` in native-push mode on the 720p camera
// stand-in, signaling through `server` for the phone page host `web_host`.
// Its agent trusts its own broker's CA and `server_ca`, bundled in the file
// `bundle`.
class native_push_vehicle : public vehicle {
 public:
  native_push_vehicle(const std::string& number, const signaling_server& server,
                      const std::string& web_host, const test_ca& server_ca,
                      const std::string& bundle)
      : vehicle(number, {{"streaming",
                          {{"native_push", "true"},
                           {"signaling_host", server.host()},
                           {"web_client_host", web_host},
                           {"sim_camera", "nv12_720p24"}}},
                         {"cloud", {{"ca_file", bundle}}}}) {
    write_file(bundle, read_file(env().ca.ca_file).value_or("") +
                           read_file(server_ca.ca_file).value_or(""));
  }
};

}  // namespace rctest
