// A client external connected as a patch connects it: created from box text,
// sent "connect", and waited on until its status outlet reports once.
#pragma once

#include "patch.h"
#include "patience.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kovra::test {

struct ConnectedClient {
    t_object* object = nullptr;
    Recorder* status = nullptr;  // everything from the status outlet
};

// Fails the test when creation fails or no status comes within the patience.
inline ConnectedClient connectClient(Patch& patch, std::string_view boxText, long statusOutlet = 1) {
    ConnectedClient client;
    client.object = patch.create(boxText);
    if (!client.object) {
        return client;
    }
    client.status = &patch.record(client.object, statusOutlet);
    patch.send(client.object, "connect");
    Recorder& status = *client.status;
    EXPECT_TRUE(patch.pumpUntil([&] { return status.size() >= 1; }, patience));
    return client;
}

}  // namespace kovra::test
