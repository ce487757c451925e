/*
 * Finds which 32-pixel blocks of a rectangle differ between the screen copy and the reference
 * frame, and turns them into rectangles. DetectChanges walks the rectangle in bands one block
 * high, and MarkChangedBlocks flags each band's changed blocks. Runs of flagged blocks become one
 * rectangle per band. Each rectangle is copied into the reference by CopyToReference, so the same
 * change is not reported twice. A rectangle lying directly under a listed one of the same Left and
 * Right lengthens that one instead of being added.
 */
#include "vncserver/capture/DetectChanges.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fernhold {
namespace {

// Whether a block differs anywhere in its rows is all that matters, so each band is compared
// row by row across every block not yet known to differ: an unchanged screen costs one long
// compare per row, close to a single compare of the whole buffers.
void MarkChangedBlocks(const CaptureFrames& frames, const TVNCRectItem& r, int bandTop,
                       int bandBottom, std::vector<uint8_t>& changed) {
  const int blocks = static_cast<int>(changed.size());
  const size_t bpp = static_cast<size_t>(frames.bytesPerPixel);
  // Byte offset of a block's left edge within a row, clamped to r.Right so the last block may be
  // narrower: with Left 0 and Right 100, block 3 covers pixels 96 to 100.
  auto byteOffset = [&](int block) {
    return static_cast<size_t>(std::min(r.Left + block * kChangeBlockSize, r.Right)) * bpp;
  };
  // Counts blocks not yet flagged; once it reaches zero, the band's remaining rows are skipped.
  int unchanged = blocks;
  for (int y = bandTop; y < bandBottom && unchanged > 0; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(frames.stride);
    const uint8_t* capture = frames.captureBits + row;
    const uint8_t* reference = frames.referenceFrame + row;
    int first = 0;
    while (first < blocks) {
      if (changed[static_cast<size_t>(first)]) {
        ++first;
        continue;
      }
      int end = first;
      while (end < blocks && !changed[static_cast<size_t>(end)]) ++end;
      // One memcmp covers the whole run of unflagged blocks; only when it differs are its blocks
      // compared one by one.
      const size_t from = byteOffset(first);
      if (std::memcmp(capture + from, reference + from, byteOffset(end) - from) != 0) {
        for (int block = first; block < end; ++block) {
          const size_t blockFrom = byteOffset(block);
          if (std::memcmp(capture + blockFrom, reference + blockFrom,
                          byteOffset(block + 1) - blockFrom) != 0) {
            changed[static_cast<size_t>(block)] = 1;
            --unchanged;
          }
        }
      }
      first = end;
    }
  }
}

// Copies row by row, because rows are stride bytes apart and the rectangle is usually narrower
// than the frame.
void CopyToReference(const CaptureFrames& frames, const TVNCRectItem& r) {
  const size_t bpp = static_cast<size_t>(frames.bytesPerPixel);
  const size_t from = static_cast<size_t>(r.Left) * bpp;
  const size_t length = static_cast<size_t>(r.Right - r.Left) * bpp;
  for (int y = r.Top; y < r.Bottom; ++y) {
    const size_t offset = static_cast<size_t>(y) * static_cast<size_t>(frames.stride) + from;
    std::memcpy(frames.referenceFrame + offset, frames.captureBits + offset, length);
  }
}

}  // namespace

bool DetectChanges(const CaptureFrames& frames, TVNCRectItem r, TVNCRectItems& list) {
  r = Intersect(r, {0, 0, frames.width, frames.height});
  if (r.Empty()) return false;
  bool anyChanged = false;
  if (frames.bytesPerPixel == 1) {
    // Moves Left down so each row's first byte is 4-byte aligned, given a stride that is a
    // multiple of 4: a 1-byte format aligns to 4 pixels, a 2-byte format to 2.
    r.Left &= ~3;
  } else if (frames.bytesPerPixel == 2) {
    r.Left &= ~1;
  }

  // Rounded up, so a width of 100 gives four blocks, the last one 4 pixels wide.
  const int blocks = (r.Right - r.Left + kChangeBlockSize - 1) / kChangeBlockSize;
  std::vector<uint8_t> changed(static_cast<size_t>(blocks));
  TVNCRectItems band;
  for (int bandTop = r.Top; bandTop < r.Bottom; bandTop += kChangeBlockSize) {
    const int bandBottom = std::min(bandTop + kChangeBlockSize, r.Bottom);
    std::fill(changed.begin(), changed.end(), 0);
    MarkChangedBlocks(frames, r, bandTop, bandBottom, changed);

    band.Clear();
    for (int block = 0; block < blocks; ++block) {
      if (!changed[static_cast<size_t>(block)]) continue;
      const int x = r.Left + block * kChangeBlockSize;
      const int blockRight = std::min(x + kChangeBlockSize, r.Right);
      // A changed block that starts where the previous rectangle ends widens it. With blocks 0, 1
      // and 3 changed, the band yields two rectangles: pixels 0 to 64 and 96 onward.
      if (band.Count() > 0 && band[band.Count() - 1].Right == x) {
        band[band.Count() - 1].Right = blockRight;
      } else {
        band.Add({x, bandTop, blockRight, bandBottom});
      }
    }

    for (const TVNCRectItem& changedRect : band) {
      CopyToReference(frames, changedRect);
      // Searches the whole list, including entries that were there before this call.
      auto above = std::find_if(list.begin(), list.end(), [&](const TVNCRectItem& item) {
        return item.Left == changedRect.Left && item.Right == changedRect.Right &&
               item.Bottom == changedRect.Top;
      });
      anyChanged = true;
      if (above != list.end()) {
        above->Bottom = changedRect.Bottom;
      } else {
        list.Add(changedRect);
      }
    }
  }
  return anyChanged;
}

}  // namespace fernhold
