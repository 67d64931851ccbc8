// Test support of the frame effects against the real corrald: the test
// services of a supervised client whose frames go to the real
// AppFrameEffects over the given application.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"

namespace fx_test {

class FxServices : public sv_test::TestServices {
 public:
  FxServices(std::string token, std::shared_ptr<corrald_client::EffectsApp> app)
      : sv_test::TestServices(std::move(token)), app_(std::move(app)) {}
  std::unique_ptr<corrald_client::FrameEffects> frame_effects(const corrald_client::ClientPtr&,
                                                              std::chrono::nanoseconds decode) override {
    return std::make_unique<corrald_client::AppFrameEffects>(app_, decode);
  }

 private:
  std::shared_ptr<corrald_client::EffectsApp> app_;
};

}  // namespace fx_test
