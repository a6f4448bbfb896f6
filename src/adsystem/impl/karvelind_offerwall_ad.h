// KarvelindOfferwallAd: one entry of the offer wall as the host reads it, built from the entry's
// cache folder. A plain immutable value: every field is set at construction.
//
// Thread rules: immutable, so any thread may read it. Shared by the offer wall's list and the host.
#pragma once

#include "platform/text.h"
#include "tessera/adsystem.h"

namespace adsystem::impl {

class KarvelindOfferwallAd {
 public:
  // The empty entry of a parameterless activation: null texts and link, UNKNOWN type.
  KarvelindOfferwallAd() = default;
  KarvelindOfferwallAd(platform::Text gameTitle, platform::Text gameDescription, platform::Text texturePath,
                       ETextureTypes textureType, platform::Text link)
      : gameTitle_(std::move(gameTitle)),
        gameDescription_(std::move(gameDescription)),
        texturePath_(std::move(texturePath)),
        textureType_(textureType),
        link_(std::move(link)) {}

  const platform::Text& GetTitle() const { return gameTitle_; }
  const platform::Text& GetDescription() const { return gameDescription_; }
  // The absolute path of the image file.
  const platform::Text& GetPath() const { return texturePath_; }
  ETextureTypes GetTextureType() const { return textureType_; }
  // An absolute URI, as text.
  const platform::Text& GetLink() const { return link_; }

 private:
  platform::Text gameTitle_;
  platform::Text gameDescription_;
  platform::Text texturePath_;
  ETextureTypes textureType_ = ETextureTypes::UNKNOWN;
  platform::Text link_;
};

}  // namespace adsystem::impl
