// Statements of bitmaps and icons, made from PNG pictures.
#include "images.h"
#include "parser_p.h"

namespace tova::rc {
namespace {

// Turns PNG pictures into bitmap and icon resources. Bitmap stores one picture as a packed DIB.
// Icon takes a comma-separated list, stores each picture under an id from a counter shared through
// script_, and ties them together with a group directory under the script's own id.
constexpr WORD kRtBitmap = 2;
constexpr WORD kRtIcon = 3;
constexpr WORD kRtGroupIcon = 14;

}  // namespace

void Parser::Bitmap(const Token& keyword, const ResourceId& id) {
  SkipMemoryOptions();
  Token file = Expect(Token::Kind::kString, "a PNG file name");
  auto path = Relative(file);
  std::string error;
  auto picture = ReadPng(path, error);
  if (!picture) Error(file, path.string() + " " + error);
  // Files read successfully are recorded here and end up in the dependency file.
  script_.files.insert(path);
  AddResource(keyword, {ResourceId::Number(kRtBitmap), id, LANG_NEUTRAL, PackedDib(*picture)});
}

void Parser::Icon(const Token& keyword, const ResourceId& id) {
  SkipMemoryOptions();
  std::vector<GroupMember> members;
  std::vector<ResourceFileEntry> images;
  do {
    Token file = Expect(Token::Kind::kString, "a PNG file name");
    auto path = Relative(file);
    std::string error;
    auto picture = ReadPng(path, error);
    if (!picture) Error(file, path.string() + " " + error);
    if (picture->width > kMaxIconSide || picture->height > kMaxIconSide)
      Error(file, path.string() + " is larger than an icon (256 x 256)");
    // A counter at 0 means that the ids are used up; 0 itself is not given out.
    if (members.size() == 0xFFFF || script_.nextIconImage == 0) Error(file, "too many icon images");
    script_.files.insert(path);
    IconImage image = EncodeIconImage(*picture);
    const WORD imageId = script_.nextIconImage++;
    // Must come before the next line, which moves the bytes away and with them their size.
    members.push_back({picture->width, picture->height, image.bitCount, image.bytes.size(), imageId});
    images.push_back({ResourceId::Number(kRtIcon), ResourceId::Number(imageId), LANG_NEUTRAL, std::move(image.bytes)});
  } while (TakeIf(Token::Kind::kComma));
  AddResource(keyword, {ResourceId::Number(kRtGroupIcon), id, LANG_NEUTRAL, GroupIconDirectory(members)});
  for (auto& image : images) AddResource(keyword, std::move(image));
}

}  // namespace tova::rc
