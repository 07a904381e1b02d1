#include "tests/support/mock_sdk.h"

#include <gtest/gtest.h>

namespace qv::test {

cli::SDKFactory hand(std::unique_ptr<StrictMockSDK> mock, sdk::Config* config) {
    // std::function needs a copyable target: the mock is shared until the App takes it.
    auto kept = std::make_shared<std::unique_ptr<StrictMockSDK>>(std::move(mock));
    return [kept, config](const sdk::Config& c) -> std::unique_ptr<sdk::SDK> {
        if (config != nullptr) *config = c;
        if (!*kept) ADD_FAILURE() << "the client was built twice";
        return std::move(*kept);
    };
}

} // namespace qv::test
