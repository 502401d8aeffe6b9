#include "imaging/CornerText.h"

#include <cmath>

#include "imaging/FreeTypeText.h"
#include "base/Rounding.h"

namespace vexo {

std::mutex& FontLock() {
  static std::mutex lock;
  return lock;
}

int32_t FitAnnotationFontSize(const std::function<int32_t(int32_t size)>& widthAt, int32_t maxWidth,
                              std::vector<int32_t>* tried) {
  int32_t size = kAnnotationStartSize;
  for (;;) {
    if (tried != nullptr) tried->push_back(size);
    // Size 1 ends the search: on a picture narrower than a few pixels no
    // size fits, and the lock every rendering thread needs is held here.
    if (widthAt(size) <= maxWidth || size <= 1) break;
    size -= size >= 22 ? 2 : 1;
  }
  return std::max(size, kAnnotationMinSize);
}

bool FindAnnotation(const std::vector<std::string>& annotations, const std::string& key, std::string& text) {
  for (const std::string& line : annotations) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      text = line.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

namespace {

std::string ValueOf(const std::string& line) {
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::string KeyOf(const std::string& line) { return line.substr(0, line.find('=')); }

// The font used for measuring and drawing: the manager and a font object on
// the picture, made and freed under the font lock.
struct TFontSession {
  std::lock_guard<std::mutex> Lock{FontLock()};
  TFontManager Manager;
  TFreeTypeFont Font;
  TFontSession(const TImageConverter& converter, TFPCustomImage& picture, int32_t size) : Font(Manager, picture) {
    Manager.SetSearchPath(converter.FontPath);
    Font.SetName(converter.FontName);
    Font.SetSize(size);
    Font.Color = kOpaqueWhite;
  }
};

// The longest annotation text ("" when all are empty: nothing to draw needs no font).
std::string LongestText(const TImageConverter& converter) {
  std::string longest;
  for (const std::string& line : converter.Annotations) {
    std::string text = ValueOf(line);
    if (text.size() > longest.size()) longest = std::move(text);
  }
  return longest;
}

// Fits the session's font to longest, leaves it at that size and measures its lines.
TAnnotationFont FitFont(const TImageConverter& converter, TFreeTypeFont& font, const std::string& longest) {
  const int32_t maxWidth = (converter.SourceWidth - 20) / 3;
  const int32_t size = FitAnnotationFontSize(
      [&](int32_t s) {
        font.SetSize(s);
        return font.MeasureWidth(longest);
      },
      maxWidth);
  font.SetSize(size);
  TAnnotationFont out;
  out.FontSize = size;
  out.LineHeight = font.MeasureHeight("TaygqW\u00C3\u009C,");
  out.Descent = out.LineHeight - font.MeasureHeight("Ta");
  return out;
}

}  // namespace

TAnnotationFont MeasureAnnotationFont(const TImageConverter& converter, TFPCustomImage& picture) {
  const std::string longest = LongestText(converter);
  if (longest.empty()) return {};
  TFontSession session(converter, picture, kAnnotationStartSize);
  return FitFont(converter, session.Font, longest);
}

int64_t GetOffImageBandHeight(const TImageConverter& converter, TFPCustomImage& picture) {
  int64_t left = 0, right = 0;
  for (const std::string& line : converter.Annotations) {
    const std::string key = KeyOf(line);
    if (key.find("tl") != std::string::npos || key.find("bl") != std::string::npos) {
      ++left;
    } else {
      ++right;
    }
  }
  const TAnnotationFont f = MeasureAnnotationFont(converter, picture);
  return static_cast<int64_t>(std::ceil(f.LineHeight * 1.3 * 2 * static_cast<double>(std::max(left, right))));
}

void DrawAnnotations(const TImageConverter& converter, TFPCustomImage& picture) {
  try {
    // One font session, under the lock every rendering thread needs, fits and draws.
    const std::string longest = LongestText(converter);
    if (longest.empty()) return;
    TFontSession session(converter, picture, kAnnotationStartSize);
    TFreeTypeFont& font = session.Font;
    const TAnnotationFont f = FitFont(converter, font, longest);
    const int32_t gap = static_cast<int32_t>(RoundHalfEven(f.LineHeight * 0.3));
    const int32_t w = picture.GetWidth(), h = picture.GetHeight();
    for (const char* corner : AnnotationPositions) {
      const bool leftSide = corner[1] == 'l';
      const bool top = corner[0] == 't';
      int32_t count = 0;
      std::string text;
      for (int n = 0; n < kAnnotationLinesPerCorner; ++n)
        count += FindAnnotation(converter.Annotations, AnnotationKey(corner, n), text);
      int32_t k = 0;
      for (int n = 0; n < kAnnotationLinesPerCorner; ++n) {
        if (!FindAnnotation(converter.Annotations, AnnotationKey(corner, n), text) || text.empty()) continue;
        const int32_t x = leftSide ? 5 : w - (font.MeasureWidth(text) + 10);
        const int32_t y = top ? (f.LineHeight + gap) * k + f.LineHeight + 5 - f.Descent
                              : h - (f.LineHeight + gap) * (count + 1 - k) - f.Descent - 5;
        font.Color = kOpaqueBlack;
        font.DrawString(x + 1, y + 1, text);
        font.Color = kOpaqueWhite;
        font.DrawString(x, y, text);
        ++k;
      }
    }
  } catch (const std::exception&) {
    // Texts inside the picture are an extra: a missing or unusable font
    // leaves the picture without them.
  }
}

}  // namespace vexo
