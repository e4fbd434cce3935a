#pragma once

// What `tessarin sync status` and the tray show.

#include <cstdint>
#include <string>
#include <vector>

namespace tessarin::sync {

struct PeerStatus {
    std::string device;
    std::string name;        // from its acknowledgement file; empty until one is read
    std::string last_heard;  // UTC time of its newest file in the folder; empty when none
    int64_t applied = 0;     // its records applied here
    int64_t available = 0;   // its complete records in the folder
};

struct SyncStatus {
    std::string folder;
    std::string device;
    std::string device_name;
    bool encrypted = false;
    std::vector<PeerStatus> peers;
    int64_t pending = 0;     // records in the folder not applied here yet
    std::string last_error;  // empty when none
};

}  // namespace tessarin::sync
