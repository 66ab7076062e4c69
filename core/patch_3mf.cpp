#include "patch_3mf.h"

#include "resources.h"

namespace tessaloom::core {

PlateCenter plate_center(int plate) {
  if (plate < 1 || plate > MAX_PLATES) return PLATE_CENTERS[0];
  return PLATE_CENTERS[static_cast<std::size_t>(plate - 1)];
}

std::string TEMPLATE_PATH(SlicerVariant variant) {
  return resource_path(variant == SlicerVariant::ORCA ? "templates/template_orca.3mf"
                                                      : "templates/template_bambu.3mf")
      .string();
}

bool patch_3mf_orca(const std::vector<ThreeMfPart>&, const std::string&, const std::optional<std::string>&) {
  return false;
}
bool patch_3mf_bambu(const std::vector<ThreeMfPart>&, const std::string&, const std::optional<std::string>&) {
  return false;
}
bool create_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path) {
  return patch_3mf_orca(parts, output_path);
}
bool create_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path) {
  return patch_3mf_bambu(parts, output_path);
}
std::vector<Slot> _load_slots(SlicerVariant, const std::string&) {
  return {};
}
void _clear_slot_cache(SlicerVariant) {}

}  // namespace tessaloom::core
