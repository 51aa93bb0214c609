// Placeholder body until the deployment check lands.
#include "maintenance/go_deploy.h"

std::string go_deploy_webrtc_mode() {
  return "web";
}
