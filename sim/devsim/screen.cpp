// devsim screen: what the panel shows, as a PNG picture, optionally
// scaled and with a run's area refreshes outlined; the panel after a given
// run, or a contact sheet of the panel after each refresh of a run.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/eink_requests.h"
#include "sim/devsim/commands.h"
#include "sim/devsim/common.h"
#include "tools/cli.h"
#include "tools/output_file.h"

namespace devsim {

namespace {

// Turns a device folder's recorded panel data into a PNG. Screen checks the options, then StartOf
// turns a run number into positions in two logs: the eink requests and the panel frames. Replay
// rebuilds the panel by applying frames in order from the very first, because a frame holds only
// its own rectangle. Draw copies the 16-bit panel into an RGB Picture at a scale and Outline marks
// rectangles on it. WritePng then stores the finished Picture. Without --run or --frames the
// pixels come from panel.raw and nothing is replayed.
int Screen(int argc, char **argv);

}  // namespace

// The position of an option in this list is the index that Screen's switch receives, so inserting
// or moving a row means renumbering the cases there. The last row, force, is handled by the
// switch's default.
const cli::Command kScreen = {
    "devsim",
    "screen",
    "DIR OUT.png",
    "Writes what the panel of the device DIR shows as the PNG picture OUT.png: now, after\n"
    "run N (--run), or, with --frames, a contact sheet of the panel after each refresh of\n"
    "the last run (or of run N), left to right and top to bottom; --from, --to and --every\n"
    "choose its frames (counted from 1 in the run). OUT.png appears whole or not at all;\n"
    "an existing one is kept unless --force.",
    {
        {"scale", 0, "N", "each pixel as N x N (1 to 64); 1"},
        {"outline", 0, nullptr, "outline the run's area refreshes in red"},
        {"run", 0, "N", "the panel after run N (devsim show counts the runs)"},
        {"frames", 0, nullptr, "a contact sheet of the panel after each refresh of the run"},
        {"columns", 0, "N", "frames per row of the contact sheet (1 to 100); 4"},
        {"from", 0, "N", "the sheet begins at the run's frame N; 1"},
        {"to", 0, "N", "the sheet ends at the run's frame N; the last"},
        {"every", 0, "N", "every Nth frame from --from on; 1"},
        {"force", 0, nullptr, "replace OUT.png when it exists"},
    },
    Screen,
    // The sheet's choices go with --frames.
    "[--scale N] [--outline] [--run N] [--force]\n"
    "[--frames [--columns N] [--from N] [--to N] [--every N]]"};

namespace {

// In panel pixels, before scaling; Outline applies the scale and the offset.
struct Rect {
  int x, y, w, h;
};

// Rows run from top to bottom without padding, so pixel (x, y) starts at byte (y * width + x) * 3.
// WritePng depends on this layout when it passes row addresses to libpng.
struct Picture {
  size_t width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel

  void Resize(size_t w, size_t h, unsigned char fill) {
    width = w;
    height = h;
    rgb.assign(w * h * 3, fill);
  }
  // Pixels outside the picture are dropped silently, which lets Outline walk a rectangle that
  // reaches past the edge. The coordinates are signed so that negative ones are caught before the
  // conversion to size_t.
  void Set(long long x, long long y, unsigned char r, unsigned char g, unsigned char b) {
    if (x < 0 || y < 0 || x >= static_cast<long long>(width) || y >= static_cast<long long>(height))
      return;
    unsigned char *o = &rgb[(static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 3];
    o[0] = r;
    o[1] = g;
    o[2] = b;
  }
};

// Where a run begins in the logs, as devsim run noted it: its eink line and
// its frame. A run past the last one begins at the logs' ends.
struct RunStart {
  size_t eink = 0;
  size_t frame = 0;
};

// Finds " name=" in a line and reads the decimal number after it. The leading space keeps a longer
// name with the same ending from matching, and it also means that a field at the very start of a
// line is not found. A missing field yields the fallback.
size_t Field(const std::string &line, const char *name, size_t otherwise) {
  const std::string key = std::string(" ") + name + "=";
  const size_t at = line.find(key);
  return at == std::string::npos ? otherwise
                                 : std::strtoul(line.c_str() + at + key.size(), nullptr, 10);
}

RunStart StartOf(const std::vector<std::string> &runs, size_t run, size_t einkLines,
                 size_t frames) {
  // Runs count from 1. Asking for the run after the last yields the two lengths passed in, which
  // is how Screen gets the end of the last run's span.
  if (run == 0 || run > runs.size()) return {einkLines, frames};
  return {Field(runs[run - 1], "eink", 0), Field(runs[run - 1], "frames", 0)};
}

// Collects the rectangles requested in the eink lines [from, to). A line counts only if it starts
// with five numbers, names one of the three area requests and has a positive size, so full
// refreshes never give an outline.
std::vector<Rect> AreaRects(const std::vector<std::string> &eink, size_t from, size_t to) {
  std::vector<Rect> rects;
  for (size_t i = from; i < to && i < eink.size(); ++i) {
    int request = 0;
    Rect r;
    if (std::sscanf(eink[i].c_str(), "%d %d %d %d %d", &request, &r.x, &r.y, &r.w, &r.h) == 5 &&
        (request == EINK_REQ_UPDATE_AREA || request == EINK_REQ_UPDATE_AREA_DU ||
         request == EINK_REQ_UPDATE_AREA_LUT) &&
        r.w > 0 && r.h > 0) {
      rects.push_back(r);
    }
  }
  return rects;
}

// The panel's pixels, replayed from white one refresh after the other.
class Replay {
 public:
  // A failed open is not reported here: file_ stays null and the first Apply returns false. The
  // pixel value 0xFFFF is white, with all red, green and blue bits set.
  Replay(const std::string &root, int w, int h)
      : file_(std::fopen((root + "/devsim/panel.frames").c_str(), "rb")),
        w_(w),
        h_(h),
        panel_(static_cast<size_t>(w) * static_cast<size_t>(h), 0xFFFF) {}
  Replay(const Replay &) = delete;
  Replay &operator=(const Replay &) = delete;

  // Seeks to the frame's own offset, so it does not depend on where the previous read ended. On
  // failure the panel may already hold some of the frame's rows; Screen gives up in that case.
  bool Apply(const Frame &fr) {
    if (!file_ || fseeko(file_.get(), static_cast<off_t>(fr.at), SEEK_SET) != 0) return false;
    std::vector<unsigned char> row(static_cast<size_t>(fr.w) * 2);
    for (uint32_t y = 0; y < fr.h; ++y) {
      // The row is read before the check against the panel's height, so a file cut short is a
      // failure even when the lost rows lie below the panel.
      if (std::fread(row.data(), 1, row.size(), file_.get()) != row.size()) return false;
      if (fr.y + y >= static_cast<uint32_t>(h_)) continue;
      // Columns past the right edge are skipped; without this they would land at the start of the
      // next panel row.
      for (uint32_t x = 0; x < fr.w && fr.x + x < static_cast<uint32_t>(w_); ++x) {
        // Pixels are stored low byte first: the bytes 00 F8 become 0xF800, which is pure red.
        panel_[(fr.y + y) * static_cast<size_t>(w_) + fr.x + x] =
            static_cast<uint16_t>(row[2 * x] | row[2 * x + 1] << 8);
      }
    }
    return true;
  }
  // Applies the refreshes [from, to).
  bool Apply(const std::vector<Frame> &frames, size_t from, size_t to) {
    // An end beyond the last frame is cut to the frames there are and is not an error.
    for (size_t k = from; k < to && k < frames.size(); ++k) {
      if (!Apply(frames[k])) return false;
    }
    return true;
  }
  const std::vector<uint16_t> &panel() const { return panel_; }

 private:
  cli::File file_;
  int w_, h_;
  std::vector<uint16_t> panel_;
};

// Draws the panel's pixels at (left, top) of the picture, scaled.
void Draw(const std::vector<uint16_t> &panel, int w, int h, long long scale, size_t left,
          size_t top, Picture *out) {
  for (size_t y = 0; y < static_cast<size_t>(h) * scale; ++y) {
    for (size_t x = 0; x < static_cast<size_t>(w) * scale; ++x) {
      // Integer division repeats each panel pixel: at scale 3 the picture columns 6, 7 and 8 all
      // show panel column 2.
      const unsigned v = panel[(y / scale) * static_cast<size_t>(w) + x / scale];
      // Splits the 5-6-5 bit pixel and stretches each part to 0..255. A red of 31 becomes 255 and
      // a red of 16 becomes 16 * 255 / 31 = 131.
      out->Set(static_cast<long long>(left + x), static_cast<long long>(top + y),
               static_cast<unsigned char>(((v >> 11) & 31) * 255 / 31),
               static_cast<unsigned char>(((v >> 5) & 63) * 255 / 63),
               static_cast<unsigned char>((v & 31) * 255 / 31));
    }
  }
}

// Draws a frame one picture pixel thick at any scale, just inside the area. With x = 10, w = 5 and
// scale 2 at left 0 it spans columns 20 to 29, hence the - 1 on the far edges.
void Outline(const Rect &r, long long scale, size_t left, size_t top, Picture *out) {
  const long long x0 = static_cast<long long>(left) + static_cast<long long>(r.x) * scale;
  const long long y0 = static_cast<long long>(top) + static_cast<long long>(r.y) * scale;
  const long long x1 = x0 + static_cast<long long>(r.w) * scale - 1;
  const long long y1 = y0 + static_cast<long long>(r.h) * scale - 1;
  for (long long x = x0; x <= x1; ++x) {
    out->Set(x, y0, 255, 0, 0);
    out->Set(x, y1, 255, 0, 0);
  }
  for (long long y = y0; y <= y1; ++y) {
    out->Set(x0, y, 255, 0, 0);
    out->Set(x1, y, 255, 0, 0);
  }
}

// Written beside its place under a hidden name and put in place whole, so
// that an interrupt or a failure never leaves a picture cut short.
int WritePng(const std::string &path, const Picture &picture, bool replace) {
  std::string temp, why;
  const int fd = output::CreateBeside(path, &temp, &why);
  if (fd < 0) return Error(why);
  // From here on the stream owns fd. If fdopen fails, fd is still open and goes to Discard; the
  // later failure paths close the stream instead and pass -1.
  FILE *f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    why = std::strerror(errno);
    output::Discard(fd, temp);
    return Error("cannot write " + path + ": " + why);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pngInfo = png != nullptr ? png_create_info_struct(png) : nullptr;
  // With no error handler of its own, libpng reports a failure in any later png_ call by jumping
  // back to this setjmp, which then returns nonzero. This one branch therefore cleans up for the
  // whole encoding.
  if (png == nullptr || pngInfo == nullptr || setjmp(png_jmpbuf(png))) {
    why = errno != 0 ? std::strerror(errno) : "the picture could not be made";
    png_destroy_write_struct(&png, &pngInfo);
    std::fclose(f);
    output::Discard(-1, temp);
    return Error("cannot write " + path + ": " + why);
  }
  png_init_io(png, f);
  // Eight bits a channel in RGB order, matching the three bytes a pixel of Picture.
  png_set_IHDR(png, pngInfo, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, pngInfo);
  for (size_t y = 0; y < picture.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&picture.rgb[y * picture.width * 3]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &pngInfo);
  // The stream's bytes reach the descriptor; PutInPlace syncs and closes it.
  const int out = ::dup(fd);
  // The flush comes first because buffered bytes would otherwise be missing when the file is put
  // in place. Either step can fail alone, so the duplicate is closed only if it was made.
  if (std::fflush(f) != 0 || out < 0) {
    why = std::strerror(errno);
    std::fclose(f);
    if (out >= 0) ::close(out);
    output::Discard(-1, temp);
    return Error("cannot write " + path + ": " + why);
  }
  // Closes the original descriptor only; the duplicate still refers to the same open file.
  std::fclose(f);
  if (!output::PutInPlace(out, temp, path, replace, &why)) {
    return Error(why + (replace ? "" : " (--force replaces it)"));
  }
  return 0;
}

// The size test must come first, as the subtraction would wrap for a text shorter than the ending.
// Case matters, so ".PNG" is refused.
bool EndsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int Screen(int argc, char **argv) {
  // Zero means "not given" for run, from and to. Their parsers accept only values from 1, so the
  // two cannot be confused.
  long long scale = 1, run = 0, columns = 4, from = 0, to = 0, every = 1;
  bool outline = false, sheet = false, force = false;
  std::vector<const char *> operands;
  const int parsed = cli::Parse(
      kScreen, argc, argv,
      [&](int index, const char *value) -> std::string {
        switch (index) {
          case 0:
            return ParseInt(value, 1, 64, &scale) ? "" : "not from 1 to 64";
          case 1:
            outline = true;
            return "";
          case 2:
            return ParseInt(value, 1, 1000000, &run) ? "" : "not a run number";
          case 3:
            sheet = true;
            return "";
          case 4:
            return ParseInt(value, 1, 100, &columns) ? "" : "not from 1 to 100";
          case 5:
            return ParseInt(value, 1, 1000000000, &from) ? "" : "not a frame number from 1";
          case 6:
            return ParseInt(value, 1, 1000000000, &to) ? "" : "not a frame number from 1";
          case 7:
            return ParseInt(value, 1, 1000000000, &every) ? "" : "not a count from 1";
          default:
            force = true;
            return "";
        }
      },
      &operands);
  // A result of zero or more is the exit status and ends the command; a negative one means that
  // the work goes on.
  if (parsed >= 0) return parsed;
  if (operands.size() != 2) return cli::UsageError(kScreen, "DIR and OUT.png are needed");
  if (!sheet && (from != 0 || to != 0 || every != 1)) {
    return cli::UsageError(kScreen, "--from, --to and --every choose frames of --frames");
  }
  if (from != 0 && to != 0 && from > to) {
    return cli::UsageError(kScreen, "--from %lld is after --to %lld", from, to);
  }
  const std::string root = operands[0], outPath = operands[1];
  if (!EndsWith(outPath, ".png")) {
    return cli::UsageError(kScreen, "%s: only a .png picture is written", outPath.c_str());
  }
  // Refuses early, before any replay. The force flag is still handed to WritePng, which decides
  // again when the picture is put in place.
  if (!force && Exists(outPath)) return Error(outPath + " exists (--force replaces it)");
  int w = 0, h = 0, bpp = 0;
  // Width and height are required and must be positive, while the third number may be absent.
  if (std::sscanf(Slurp(root + "/devsim/panel").c_str(), "%d %d %d", &w, &h, &bpp) < 2 || w <= 0 ||
      h <= 0) {
    return Error(root + " is not a device folder");
  }
  const std::vector<std::string> runs = Lines(Slurp(root + "/devsim/runs"));
  if (run > static_cast<long long>(runs.size())) {
    return Error("the device has had " + std::to_string(runs.size()) + " run(s), not " +
                 std::to_string(run));
  }
  const std::vector<std::string> eink = Lines(Slurp(root + "/log/eink"));
  const std::vector<Frame> frames = ReadFrames(root);
  // The run pictured: the one asked for, else the last; its span of refreshes.
  const size_t which = run > 0 ? static_cast<size_t>(run) : runs.size();
  const RunStart begin = StartOf(runs, which, 0, 0);
  const RunStart end = StartOf(runs, which + 1, eink.size(), frames.size());
  const std::vector<Rect> rects = AreaRects(eink, begin.eink, end.eink);

  Picture picture;
  Replay replay(root, w, h);
  const std::string unreadable =
      "cannot read the panel's refreshes in " + root + "/devsim/panel.frames";
  const size_t pw = static_cast<size_t>(w) * static_cast<size_t>(scale);
  const size_t ph = static_cast<size_t>(h) * static_cast<size_t>(scale);
  if (!sheet) {
    std::vector<uint16_t> panel;
    if (run > 0) {
      // Starts at frame 0 and not at the run's own first frame, since earlier refreshes still show
      // wherever this run did not draw.
      if (!replay.Apply(frames, 0, end.frame)) return Error(unreadable);
      panel = replay.panel();
    } else {
      std::string raw;
      if (!ReadFile(root + "/devsim/panel.raw", &raw)) return Error("no panel image in " + root);
      // Pads a short image with white and cuts a long one, so that the loop below can index two
      // bytes for every pixel.
      raw.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 2, '\xFF');
      panel.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (size_t p = 0; p < panel.size(); ++p) {
        panel[p] = static_cast<uint16_t>(static_cast<unsigned char>(raw[2 * p]) |
                                         static_cast<unsigned char>(raw[2 * p + 1]) << 8);
      }
    }
    picture.Resize(pw, ph, 255);
    Draw(panel, w, h, scale, 0, 0, &picture);
    if (outline) {
      // A single picture outlines all area requests of the run, taken from the eink log; the sheet
      // outlines the rectangle of each frame instead.
      for (const Rect &r : rects) Outline(r, scale, 0, 0, &picture);
    }
    return WritePng(outPath, picture, force);
  }

  if (end.frame <= begin.frame) return Error("the run made no refresh of the panel");
  const size_t made = end.frame - begin.frame;
  const size_t first = from > 0 ? static_cast<size_t>(from) : 1;
  const size_t last = to > 0 ? static_cast<size_t>(to) : made;
  if (last > made) {
    return Error("run " + std::to_string(which) + " made " + std::to_string(made) +
                 " refreshes of the panel, not " + std::to_string(last) +
                 (to > 0 ? " (--to)" : ""));
  }
  // Reached when --from lies past the run's end and --to is absent: with 5 refreshes and --from 7,
  // last is 5 and first is 7. Past this check last - first cannot wrap.
  if (first > last) {
    return Error("run " + std::to_string(which) + " made " + std::to_string(made) +
                 " refreshes of the panel: --from " + std::to_string(first) + " is past them");
  }
  const size_t step = static_cast<size_t>(every);
  // Frames 2 to 9 with a step of 3 give (9 - 2) / 3 + 1 = 3 pictures: frames 2, 5 and 8.
  const size_t count = (last - first) / step + 1;
  constexpr size_t kGutter = 8;
  // No more columns than pictures, so a short sheet has no empty columns. As count is at least 1,
  // the divisions by cols are never by zero.
  const size_t cols = std::min(static_cast<size_t>(columns), count);
  // Rounds up: 10 pictures in 4 columns need (10 + 3) / 4 = 3 rows.
  const size_t rows = (count + cols - 1) / cols;
  // There is a gutter on both sides of each cell, so 4 columns of 100 pixels need 400 + 5 * 8 =
  // 440. The fill is mid-grey, which shows in the gutters and in unused cells of the last row.
  picture.Resize(cols * pw + (cols + 1) * kGutter, rows * ph + (rows + 1) * kGutter, 128);
  // Brings the panel to its state just before the run.
  if (!replay.Apply(frames, 0, begin.frame)) return Error(unreadable);
  size_t drawn = 0;
  // Begins at the run's first frame even when --from is later: skipped frames are not drawn but
  // must be applied, because later ones build on them.
  for (size_t k = 0; k < last; ++k) {
    const Frame &fr = frames[begin.frame + k];
    if (!replay.Apply(fr)) return Error(unreadable);
    const size_t number = k + 1;  // in the run
    if (number < first || (number - first) % step != 0) continue;
    // The fifth picture of a 4-column sheet has drawn = 4, so it takes column 0 of row 1.
    const size_t left = kGutter + (drawn % cols) * (pw + kGutter);
    const size_t top = kGutter + (drawn / cols) * (ph + kGutter);
    ++drawn;
    Draw(replay.panel(), w, h, scale, left, top, &picture);
    if (outline) {
      Outline({static_cast<int>(fr.x), static_cast<int>(fr.y), static_cast<int>(fr.w),
               static_cast<int>(fr.h)},
              scale, left, top, &picture);
    }
  }
  return WritePng(outPath, picture, force);
}

}  // namespace

}  // namespace devsim
