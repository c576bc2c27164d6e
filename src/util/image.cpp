/*
 * Decodes JPEG and PNG bytes into 8-bit pixel buffers, encodes them back, and converts, resamples,
 * crops and overlays the pictures in between. Rows are stored top to bottom without padding, so a
 * row takes width times channels bytes, and the codec calls, the row copies and the resampler all
 * rely on that. The leading bytes choose the decoder, and its header-only mode answers size
 * queries. Resizing computes weights for one axis at a time and runs a vertical pass, then a
 * horizontal one. Codec failures come back as error text, while the overlay functions leave the
 * base untouched when the channel counts don't suit them.
 */
#include "util/image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace clipwren::image {

Image Image::blank(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Image img;
    img.width = width;
    img.height = height;
    img.channels = channels;
    // Widens to size_t before multiplying, so the product is not formed in 32 bits. The zero fill
    // makes a four-channel picture fully transparent.
    img.pixels.assign(std::size_t(width) * height * channels, 0);
    return img;
}

namespace {

// The casts matter where char is signed: 0xFF would otherwise read as -1 and never match.
bool is_jpeg(std::string_view b) { return b.size() >= 3 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8; }
bool is_png(std::string_view b) { return b.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(b.data()), 0, 8) == 0; }

// libjpeg reports errors through a callback; this one jumps back with the text.
struct JpegError {
    // Must stay the first member: libjpeg only knows the address of this part, and jpeg_fail casts
    // it back to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump,
// while the codec state that describes the error is still there; the setjmp branch then destroys
// that state.
void jpeg_fail(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, e->text);
    std::longjmp(e->jump, 1);
}

// Replaces the default handler, which would print to stderr. Warnings about damaged data are
// dropped, so a picture that only causes warnings still decodes.
void jpeg_quiet(j_common_ptr, int) {}

std::string too_large(std::uint64_t w, std::uint64_t h) {
    return "the picture is too large (" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
}

Result<Image, std::string> decode_jpeg(std::string_view bytes, bool header_only) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_fail;
    error.mgr.emit_message = jpeg_quiet;
    Image img;
    // Set before jpeg_create_decompress, because that call can already fail. The zeroed info lets
    // the destroy call here cope with a struct that was never fully created.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return err(std::string(error.text));
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    img.width = info.image_width;
    img.height = info.image_height;
    // Only width and height are filled in here. The pixel cap below is not applied, so a size can
    // be reported for a picture that a full decode refuses.
    if (header_only) {
        jpeg_destroy_decompress(&info);
        return img;
    }
    // Checked before the pixel buffer is allocated, so a small file that declares huge dimensions
    // cannot force a huge allocation.
    if (std::uint64_t(img.width) * img.height > kMaxPixels) {
        jpeg_destroy_decompress(&info);
        return err(too_large(img.width, img.height));
    }
    // Has to be chosen between reading the header and starting the decompressor, which fixes
    // output_components from it: one channel for grey, three for RGB.
    info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    img.channels = static_cast<std::uint32_t>(info.output_components);
    img.width = info.output_width;
    img.height = info.output_height;
    img.pixels.resize(std::size_t(img.width) * img.height * img.channels);
    // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out anew
    // on each turn and the loop needs no counter.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = img.pixels.data() + std::size_t(info.output_scanline) * img.width * img.channels;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return img;
}

Result<Image, std::string> decode_png(std::string_view bytes, bool header_only) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        std::string why = png.message;
        png_image_free(&png);
        return err(why);
    }
    Image img;
    img.width = png.width;
    img.height = png.height;
    if (header_only) {
        png_image_free(&png);
        return img;
    }
    if (std::uint64_t(img.width) * img.height > kMaxPixels) {
        png_image_free(&png);
        return err(too_large(img.width, img.height));
    }
    // Alpha is tested first, so grey with alpha also becomes RGBA. Because alpha is kept whenever
    // the source has it, the read below needs no background colour.
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    if (alpha) {
        png.format = PNG_FORMAT_RGBA;
        img.channels = 4;
    } else if (colour) {
        png.format = PNG_FORMAT_RGB;
        img.channels = 3;
    } else {
        png.format = PNG_FORMAT_GRAY;
        img.channels = 1;
    }
    // PNG_IMAGE_SIZE depends on png.format, so the format must be settled before this. The format
    // also tells libpng which conversion to make while reading.
    img.pixels.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 means tightly packed rows. libpng releases its reading state during this
    // call, which is why the success path has no free of its own.
    if (!png_image_finish_read(&png, nullptr, img.pixels.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return err(why);
    }
    return img;
}

}  // namespace

// The content decides, not a file name. Empty or unknown bytes give an error.
Result<Image, std::string> decode(std::string_view bytes) {
    if (is_jpeg(bytes)) return decode_jpeg(bytes, false);
    if (is_png(bytes)) return decode_png(bytes, false);
    return err(std::string("the image format could not be determined"));
}

Result<std::pair<std::uint32_t, std::uint32_t>, std::string> dimensions(std::string_view bytes) {
    Result<Image, std::string> head = is_jpeg(bytes)  ? decode_jpeg(bytes, true)
                                      : is_png(bytes) ? decode_png(bytes, true)
                                                      : Result<Image, std::string>(err(std::string(
                                                            "the image format could not be determined")));
    if (!head.ok()) return err(std::move(head).error());
    return std::pair{head->width, head->height};
}

Result<Image, std::string> decode_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(std::string(std::strerror(errno)));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err(std::string(std::strerror(errno)));
    return decode(bytes);
}

namespace {

// The encoder's output buffer, reached through a pointer that never changes
// after the error handler's jump point is set.
struct JpegOut {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest obtains the buffer with malloc and leaves its release to the caller, hence
    // free.
    ~JpegOut() { std::free(buffer); }
};

// Expects one or three channels and a picture that is not empty; encode_jpeg sees to both before
// calling.
Result<std::string, std::string> encode_jpeg_plain(const Image& img, int quality, JpegOut* out) {
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_fail;
    error.mgr.emit_message = jpeg_quiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return err(std::string(error.text));
    }
    jpeg_create_compress(&info);
    // A null buffer of size 0 asks libjpeg to allocate one. The final pointer and size are stored
    // by jpeg_finish_compress, so the result may only be read after that call.
    jpeg_mem_dest(&info, &out->buffer, &out->size);
    info.image_width = img.width;
    info.image_height = img.height;
    info.input_components = static_cast<int>(img.channels);
    info.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space, so that must be set already. It also loads default quantisation
    // tables, so the quality has to come afterwards or it would be overwritten.
    jpeg_set_defaults(&info);
    // Out-of-range qualities are pulled in: 0 becomes 1 and 250 becomes 100. TRUE keeps the tables
    // within baseline JPEG limits.
    jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(img.pixels.data() + std::size_t(info.next_scanline) * img.width * img.channels);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::string(reinterpret_cast<const char*>(out->buffer), out->size);
}

}  // namespace

Result<std::string, std::string> encode_jpeg(const Image& img, int quality) {
    // Recurses at most once, since to_rgb yields three channels. Alpha is dropped rather than
    // blended, so transparent pixels show whatever colour they store.
    if (img.channels != 1 && img.channels != 3) return encode_jpeg(to_rgb(img), quality);
    if (img.width == 0 || img.height == 0) return err(std::string("an empty picture cannot be encoded"));
    JpegOut out;
    return encode_jpeg_plain(img, quality, &out);
}

Result<std::string, std::string> encode_png(const Image& img) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = img.width;
    png.height = img.height;
    png.format = img.channels == 4 ? PNG_FORMAT_RGBA : img.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed. The second call does the writing,
    // and the string is then cut to the size that call reports.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, img.pixels.data(), 0, nullptr)) {
        return err(std::string(png.message));
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) {
        return err(std::string(png.message));
    }
    out.resize(size);
    return out;
}

Image to_grey(const Image& img) {
    if (img.channels == 1) return img;
    Image out = Image::blank(img.width, img.height, 1);
    const std::size_t n = std::size_t(img.width) * img.height;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = img.pixels.data() + i * img.channels;
        // Rec. 709 luma weights scaled to a sum of 10000, so white stays 255. The division
        // truncates: pure red gives 542130 / 10000 = 54. Alpha plays no part.
        out.pixels[i] = static_cast<std::uint8_t>((2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u);
    }
    return out;
}

namespace {

// Grey, RGB or RGBA widened to RGB or RGBA; an added alpha is opaque.
Image widen(const Image& img, std::uint32_t channels) {
    if (img.channels == channels) return img;
    Image out = Image::blank(img.width, img.height, channels);
    const std::size_t n = std::size_t(img.width) * img.height;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = img.pixels.data() + i * img.channels;
        std::uint8_t* q = out.pixels.data() + i * channels;
        if (img.channels == 1) {
            q[0] = q[1] = q[2] = p[0];
        } else {
            q[0] = p[0], q[1] = p[1], q[2] = p[2];
        }
        // The test protects the neighbour: with three channels, q[3] is the next pixel's first
        // byte, or past the end for the last pixel.
        if (channels == 4) q[3] = img.channels == 4 ? p[3] : 255;
    }
    return out;
}

}  // namespace

Image to_rgb(const Image& img) { return widen(img, 3); }

Image to_rgba(const Image& img) { return widen(img, 4); }

namespace {

float sinc(float x) {
    // The limit at zero; the formula below would compute 0 / 0.
    if (x == 0.0f) return 1.0f;
    const float a = x * std::numbers::pi_v<float>;
    return std::sin(a) / a;
}

// Weight of an input at distance x, measured in input pixels, or in output pixels when shrinking.
// Catmull-Rom gives 1 at 0, 0.5625 at 0.5, 0 at 1 and -0.0625 at 1.5; its negative parts and those
// of Lanczos can push sums outside 0 to 255.
float kernel(Filter f, float x) {
    const float t = std::fabs(x);
    switch (f) {
        case Filter::nearest: return t <= 0.5f ? 1.0f : 0.0f;
        case Filter::triangle: return t < 1.0f ? 1.0f - t : 0.0f;
        case Filter::catmull_rom: {
            // The cubic with B = 0, C = 0.5.
            if (t < 1.0f) return (9.0f * t * t * t - 15.0f * t * t + 6.0f) / 6.0f;
            if (t < 2.0f) return (-3.0f * t * t * t + 15.0f * t * t - 24.0f * t + 12.0f) / 6.0f;
            return 0.0f;
        }
        case Filter::lanczos3: return t < 3.0f ? sinc(t) * sinc(t / 3.0f) : 0.0f;
    }
    return 0.0f;
}

// Radius beyond which kernel gives zero, so the two must change together. Nearest uses 0 and
// relies on taps to take at least one input.
float support(Filter f) {
    switch (f) {
        case Filter::nearest: return 0.0f;
        case Filter::triangle: return 1.0f;
        case Filter::catmull_rom: return 2.0f;
        case Filter::lanczos3: return 3.0f;
    }
    return 0.0f;
}

// For each output position along one axis: the first input position and the
// normalised weights of the inputs from there on.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `max` per output position
    std::uint32_t max = 0;
};

// Needs both sizes to be at least 1. For a triangle from 4 to 2, ratio and reach are 2; output 0
// has its centre at 1 and takes inputs 0 to 2 with raw weights 0.75, 0.75 and 0.25, normalised to
// 3/7, 3/7 and 1/7.
Taps taps(std::uint32_t in, std::uint32_t out, Filter f) {
    const float ratio = float(in) / float(out);
    // Shrinking stretches the kernel so that skipped inputs still contribute; enlarging keeps its
    // natural width.
    const float sratio = ratio < 1.0f ? 1.0f : ratio;
    const float reach = support(f) * sratio;
    Taps t;
    t.first.resize(out);
    t.count.resize(out);
    std::vector<std::vector<float>> all(out);
    for (std::uint32_t o = 0; o < out; ++o) {
        const float centre = (float(o) + 0.5f) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(centre - reach));
        left = std::clamp<std::int64_t>(left, 0, std::int64_t(in) - 1);
        auto right = static_cast<std::int64_t>(std::ceil(centre + reach));
        // Exclusive end, at least one past left, so no output position is left without an input.
        right = std::clamp<std::int64_t>(right, left + 1, in);
        float sum = 0.0f;
        auto& w = all[o];
        for (std::int64_t i = left; i < right; ++i) {
            const float v = kernel(f, (float(i) - (centre - 0.5f)) / sratio);
            w.push_back(v);
            sum += v;
        }
        // Dividing by the sum keeps flat areas at their value, also at the borders where part of
        // the kernel is cut off.
        if (sum != 0.0f) {
            for (auto& v : w) v /= sum;
        }
        t.first[o] = static_cast<std::uint32_t>(left);
        t.count[o] = static_cast<std::uint32_t>(w.size());
        t.max = std::max<std::uint32_t>(t.max, t.count[o]);
    }
    // Flattened to a fixed stride of max, so position o starts at o * max. Shorter lists are
    // padded with zeros, and count tells readers where to stop.
    t.weights.assign(std::size_t(out) * t.max, 0.0f);
    for (std::uint32_t o = 0; o < out; ++o) std::copy(all[o].begin(), all[o].end(), t.weights.begin() + std::size_t(o) * t.max);
    return t;
}

std::uint8_t to_byte(float v) {
    // Clamps before the cast, since converting an out-of-range float to a byte is undefined: 260.3
    // becomes 255 and -4 becomes 0.
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

Image resize(const Image& img, std::uint32_t width, std::uint32_t height, Filter filter) {
    // A zero target becomes 1, which keeps taps from dividing by zero.
    width = std::max<std::uint32_t>(width, 1);
    height = std::max<std::uint32_t>(height, 1);
    const std::uint32_t c = img.channels;
    if (img.width == 0 || img.height == 0) return Image::blank(width, height, c);
    // Rows first into floats, then columns into bytes.
    const Taps vt = taps(img.height, height, filter);
    // Source width by target height, starting at zero because the loops add into it. Values stay
    // unrounded and unclamped until the second pass, so rounding happens once.
    std::vector<float> mid(std::size_t(img.width) * height * c);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* w = vt.weights.data() + std::size_t(y) * vt.max;
        float* dst = mid.data() + std::size_t(y) * img.width * c;
        for (std::uint32_t k = 0; k < vt.count[y]; ++k) {
            const std::uint8_t* src = img.at(0, vt.first[y] + k);
            const float wk = w[k];
            for (std::size_t i = 0; i < std::size_t(img.width) * c; ++i) dst[i] += wk * float(src[i]);
        }
    }
    const Taps ht = taps(img.width, width, filter);
    Image out = Image::blank(width, height, c);
    // One running sum per channel, allocated once and cleared for each output pixel.
    std::vector<float> acc(c);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* row = mid.data() + std::size_t(y) * img.width * c;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float* w = ht.weights.data() + std::size_t(x) * ht.max;
            for (std::uint32_t k = 0; k < ht.count[x]; ++k) {
                const float* p = row + std::size_t(ht.first[x] + k) * c;
                for (std::uint32_t ch = 0; ch < c; ++ch) acc[ch] += w[k] * p[ch];
            }
            std::uint8_t* q = out.at(x, y);
            for (std::uint32_t ch = 0; ch < c; ++ch) q[ch] = to_byte(acc[ch]);
        }
    }
    return out;
}

std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height, std::uint32_t target_width) {
    if (width == 0) return std::max<std::uint32_t>(height, 1);
    // 1920 x 1080 at a target width of 640 gives 360. Doubles avoid a 32-bit overflow in the
    // product, and the clamp keeps very flat pictures at a height of 1.
    const double h = std::round(double(height) * double(target_width) / double(width));
    return static_cast<std::uint32_t>(std::clamp(h, 1.0, 4294967295.0));
}

Image crop(const Image& img, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    // The origin is limited first so that the subtractions below cannot wrap. With a picture 100
    // wide, x = 90 and width = 30 leave 10 columns; an origin outside leaves an empty picture.
    x = std::min(x, img.width);
    y = std::min(y, img.height);
    width = std::min(width, img.width - x);
    height = std::min(height, img.height - y);
    Image out = Image::blank(width, height, img.channels);
    for (std::uint32_t r = 0; r < height; ++r) {
        std::memcpy(out.at(0, r), img.at(x, y + r), std::size_t(width) * img.channels);
    }
    return out;
}

namespace {

// The overlap of `top` placed at (x, y) with `base`, in top's coordinates.
struct Span {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Ranges are half-open. With a base 100 wide and a top 40 wide, x = -10 gives columns 10 to 40, x
// = 80 gives 0 to 20, and x = 150 gives 0 to 0, which is empty.
Span overlap(const Image& base, const Image& top, std::int64_t x, std::int64_t y) {
    Span s;
    s.x0 = static_cast<std::uint32_t>(std::clamp<std::int64_t>(-x, 0, top.width));
    s.y0 = static_cast<std::uint32_t>(std::clamp<std::int64_t>(-y, 0, top.height));
    s.x1 = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t(base.width) - x, 0, top.width));
    s.y1 = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t(base.height) - y, 0, top.height));
    return s;
}

}  // namespace

void replace(Image& base, const Image& top, std::int64_t x, std::int64_t y) {
    if (base.channels != top.channels) return;
    const Span s = overlap(base, top, x, y);
    // Without shared columns, x + s.x0 can lie outside the base, so this returns before a row
    // address is formed. Missing rows need no test because the loop then does not run.
    if (s.x1 <= s.x0) return;
    for (std::uint32_t r = s.y0; r < s.y1; ++r) {
        std::memcpy(base.at(static_cast<std::uint32_t>(x + s.x0), static_cast<std::uint32_t>(y + r)), top.at(s.x0, r),
                    std::size_t(s.x1 - s.x0) * top.channels);
    }
}

// Source-over compositing on colours that are not premultiplied. Colour 200 with alpha 128 over an
// opaque 100 gives about 150, and the result stays opaque.
void blend(Image& base, const Image& top, std::int64_t x, std::int64_t y) {
    if (base.channels != 4 || top.channels != 4) return;
    const Span s = overlap(base, top, x, y);
    for (std::uint32_t r = s.y0; r < s.y1; ++r) {
        for (std::uint32_t c = s.x0; c < s.x1; ++c) {
            const std::uint8_t* src = top.at(c, r);
            std::uint8_t* dst = base.at(static_cast<std::uint32_t>(x + c), static_cast<std::uint32_t>(y + r));
            const float a = float(src[3]) / 255.0f;
            const float da = float(dst[3]) / 255.0f;
            const float oa = a + da * (1.0f - a);
            // Both pixels are fully transparent; the division by oa below would be by zero.
            if (oa <= 0.0f) {
                std::fill(dst, dst + 4, 0);
                continue;
            }
            for (int ch = 0; ch < 3; ++ch) {
                // Weights each colour by its share of the coverage, then divides by the combined
                // alpha to get back to a plain colour.
                const float v = (float(src[ch]) * a + float(dst[ch]) * da * (1.0f - a)) / oa;
                dst[ch] = to_byte(v);
            }
            dst[3] = to_byte(oa * 255.0f);
        }
    }
}

}  // namespace clipwren::image
