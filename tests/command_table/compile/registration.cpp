// Compiled by ctest, not linked: registrations that match the command table compile, and each
// VESSA_WRONG_* variant is a mistake that must not (see ../CMakeLists.txt).
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"

namespace ct = vessa::command_table;

struct Options {
  bool directory = false;
};
template <>
struct vessa::command_table::RecordType<ct::records::OpenDialogOptions> {
  using type = Options;
};

void register_bodies(ct::Registry& registry) {
  using Pin = ct::cmd::window_set_pin;
#if defined(VESSA_WRONG_PARAMETER_TYPE)
  // A body written against another command's parameters.
  (void)registry.add<Pin>([](ct::cmd::window_navigate::Params, const ct::Call<Pin>&) {
    return ct::Outcome::value(nullptr);
  });
#elif defined(VESSA_WRONG_CALL_TYPE)
  // A body that would hand work over with another command's worker-failure text.
  (void)registry.add<Pin>([](Pin::Params, const ct::Call<ct::cmd::service_stop>&) {
    return ct::Outcome::value(nullptr);
  });
#elif defined(VESSA_WRONG_RECORD_TYPE)
  // A reader that reads something else than the type bound to the record's tag.
  (void)registry.add_record_reader<ct::records::OpenDialogOptions>(
      [](const nlohmann::json&) -> vessa::Result<int> { return 1; });
#else
  (void)registry.add<Pin>([](Pin::Params params, const ct::Call<Pin>&) {
    bool pinned = params.pinned;
    return ct::Outcome::value(pinned);
  });
  (void)registry.add_record_reader<ct::records::OpenDialogOptions>(
      [](const nlohmann::json& value) -> vessa::Result<Options> {
        return Options{value.value("directory", false)};
      });
#endif
}
