// The layout of a 7z archive, read from its header: which files lie in which folder (a solid
// block, decoded from its start) and how large each folder is. The extraction decodes folders
// side by side from it; libarchive still reads every entry. Anything this reader does not
// know (an encrypted header, an unknown property, damage) gives no layout, and the archive is
// read by libarchive alone.
#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "compression/archive_internal.hpp"
#include "core/errors.hpp"

namespace velkor::compression {

namespace {

// Header properties.
enum : std::uint8_t {
    // The streams part reads these as single bytes, the list of file properties as variable-length
    // numbers. Both agree for these values, as number() returns a byte below 0x80 unchanged.
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kWinAttributes = 0x15,
    kEncodedHeader = 0x17,
};

// Method ids as read_folder puts them together, the first byte highest: 03 01 01 becomes 0x030101.
constexpr std::uint64_t kLzma = 0x030101;
constexpr std::uint64_t kLzma2 = 0x21;
constexpr std::uint64_t kAes = 0x06F10701;
// Counts beyond these are damage (or an archive nobody makes) here.
constexpr std::uint64_t kItemsMax = 1u << 24;
// 256 MiB, the limit for the header both as stored and as decoded. It is checked before memory is
// taken for either.
constexpr std::uint64_t kHeaderMax = 256u << 20;

// Thrown by the parsing below on anything it does not accept, and turned into "no layout" by
// _seven_zip_layout.
struct Malformed {};

// A cursor over bytes it does not own: the data must outlive it and every view that take()
// returns. at_ never passes the end, since each read checks first and throws Malformed otherwise.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}

    std::uint8_t byte() {
        if (at_ >= data_.size()) throw Malformed{};
        return static_cast<std::uint8_t>(data_[at_++]);
    }
    std::string_view take(std::uint64_t n) {
        // Compared with what is left; at_ + n could wrap, as n may be any 64-bit number taken from
        // the header.
        if (n > data_.size() - at_) throw Malformed{};
        const std::string_view out = data_.substr(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return out;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    // The format's variable-length number: the leading one bits of the first byte tell how
    // many bytes follow; its remaining bits are the highest.
    std::uint64_t number() {
        const std::uint8_t first = byte();
        std::uint64_t value = 0;
        std::uint8_t mask = 0x80;
        // Following bytes fill the value from the lowest up. For 81 02 the first bit is set, so 02
        // is taken as the low byte; the second is clear, so the remaining bits, 1, go in at bit 8:
        // 0x102 = 258.
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
            }
            value |= static_cast<std::uint64_t>(byte()) << (8 * i);
            mask >>= 1;
        }
        // A first byte of 0xFF has no bits of its own: the eight bytes after it are the whole
        // value.
        return value;
    }
    // A count of items: each costs the header at least a byte (a size, a name, a coder), so
    // a count beyond the header's length is damage, found before anything is made for it.
    std::uint64_t count() {
        const std::uint64_t n = number();
        if (n > kItemsMax || n > data_.size()) throw Malformed{};
        return n;
    }
    std::vector<bool> bits(std::uint64_t n) {
        // The vector is made before a single bit is read, so n has to be bounded by the caller, as
        // numbers from count() are.
        std::vector<bool> out(static_cast<std::size_t>(n));
        std::uint8_t b = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i % 8 == 0) b = byte();
            // The highest bit comes first: A0 with n = 3 gives true, false, true. Unused bits of
            // the last byte are ignored.
            out[i] = (b & (0x80 >> (i % 8))) != 0;
        }
        return out;
    }
    // "all defined" or a vector of which are.
    std::vector<bool> defined(std::uint64_t n) {
        // A nonzero byte means that all are defined, and no bits follow it.
        if (byte() != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
        return bits(n);
    }
    bool done() const noexcept { return at_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

struct Coder {
    std::uint64_t id = 0;
    std::string props;
};

// One solid block. Its unpack_sizes and CRC come later in the header than its coders and are
// filled in by read_streams. substreams stays 1 when the header gives no number of files.
struct Folder {
    std::vector<Coder> coders;
    std::vector<std::uint64_t> unpack_sizes;  // one per output stream of the coders
    std::uint64_t main_out = 0;               // the output no other coder takes
    std::uint64_t packed = 1;                 // packed streams it takes
    bool crc_defined = false;
    std::uint32_t crc = 0;
    std::uint64_t substreams = 1;
    // at() throws std::out_of_range on a bad index, which _seven_zip_layout catches like
    // Malformed.
    std::uint64_t unpacked() const { return unpack_sizes.at(static_cast<std::size_t>(main_out)); }
};

// The three substream vectors run in parallel, one element for each file that has data, folder
// after folder. pack_pos counts from the end of the 32-byte start of the archive.
struct Streams {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> substream_sizes;  // every file's data, in order
    std::vector<bool> substream_crc_defined;
    std::vector<std::uint32_t> substream_crcs;
};

std::vector<std::uint32_t> digests(Bytes& in, std::uint64_t n, std::vector<bool>& defined) {
    defined = in.defined(n);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Only defined CRCs are stored. The others stay 0, which keeps the result and defined the
        // same length.
        if (defined[i]) out[i] = in.u32();
    }
    return out;
}

Folder read_folder(Bytes& in) {
    Folder f;
    const std::uint64_t coders = in.count();
    if (coders == 0 || coders > 64) throw Malformed{};
    std::uint64_t ins = 0;
    std::uint64_t outs = 0;
    for (std::uint64_t i = 0; i < coders; ++i) {
        const std::uint8_t flags = in.byte();
        if ((flags & 0x80) != 0) throw Malformed{};  // alternative methods: never written
        Coder c;
        // The low four bits of the flags are the length of the id. 23 03 01 01 means an id of
        // three bytes, 0x030101, and 0x20 says that properties follow.
        for (const char b : in.take(flags & 0x0F)) c.id = c.id << 8 | static_cast<unsigned char>(b);
        // With 0x10 the coder states how many streams it takes and gives; otherwise it has one of
        // each.
        if ((flags & 0x10) != 0) {
            ins += in.count();
            outs += in.count();
        } else {
            ++ins;
            ++outs;
        }
        if ((flags & 0x20) != 0) c.props = std::string(in.take(in.count()));
        f.coders.push_back(std::move(c));
    }
    if (outs == 0 || outs > 64 || ins > 64) throw Malformed{};
    std::vector<bool> out_bound(static_cast<std::size_t>(outs));
    std::vector<bool> in_bound(static_cast<std::size_t>(ins));
    // Each pair feeds an output of one coder into an input of another. There is one pair fewer
    // than outputs, so one output stays free: the data of the folder. Two simple coders have one
    // pair; if it binds output 1, main_out is 0.
    for (std::uint64_t i = 0; i + 1 < outs; ++i) {
        const std::uint64_t in_index = in.number();
        const std::uint64_t out_index = in.number();
        if (in_index >= ins || out_index >= outs) throw Malformed{};
        in_bound[static_cast<std::size_t>(in_index)] = true;
        out_bound[static_cast<std::size_t>(out_index)] = true;
    }
    // Keeps the subtraction below from wrapping. Inputs that no coder feeds are read from the
    // file.
    if (ins < outs - 1) throw Malformed{};
    const std::uint64_t packed = ins - (outs - 1);
    f.packed = packed;
    // A single packed stream has no index stored. Several have one each, which must be read to get
    // past them but are not kept, as the layout needs only their number.
    if (packed > 1) {
        for (std::uint64_t i = 0; i < packed; ++i) {
            if (in.number() >= ins) throw Malformed{};
        }
    }
    const auto free_out = std::find(out_bound.begin(), out_bound.end(), false);
    if (free_out == out_bound.end()) throw Malformed{};
    f.main_out = static_cast<std::uint64_t>(free_out - out_bound.begin());
    // Only the room is made here: the sizes follow after the last folder of the header.
    f.unpack_sizes.resize(static_cast<std::size_t>(outs));
    return f;
}

Streams read_streams(Bytes& in) {
    Streams s;
    // The sections are optional but have a fixed order. id holds the byte not yet handled, so a
    // missing section falls through to the next test, and what remains at the end must be kEnd.
    std::uint8_t id = in.byte();
    if (id == kPackInfo) {
        s.pack_pos = in.number();
        s.pack_sizes.resize(static_cast<std::size_t>(in.count()));
        for (id = in.byte(); id != kEnd; id = in.byte()) {
            if (id == kSize) {
                for (std::uint64_t& size : s.pack_sizes) size = in.number();
            } else if (id == kCrc) {
                // The CRCs of packed streams are read only to get past them.
                std::vector<bool> defined;
                (void)digests(in, s.pack_sizes.size(), defined);
            } else {
                throw Malformed{};
            }
        }
        id = in.byte();
    }
    if (id == kUnpackInfo) {
        if (in.byte() != kFolder) throw Malformed{};
        s.folders.resize(static_cast<std::size_t>(in.count()));
        if (in.byte() != 0) throw Malformed{};  // folders kept elsewhere: never written
        for (Folder& f : s.folders) f = read_folder(in);
        if (in.byte() != kCodersUnpackSize) throw Malformed{};
        // One size for each output of each coder, folder after folder, in the order in which the
        // folders were read.
        for (Folder& f : s.folders) {
            for (std::uint64_t& size : f.unpack_sizes) size = in.number();
        }
        for (id = in.byte(); id != kEnd; id = in.byte()) {
            if (id != kCrc) throw Malformed{};
            std::vector<bool> defined;
            const std::vector<std::uint32_t> crcs = digests(in, s.folders.size(), defined);
            for (std::size_t i = 0; i < s.folders.size(); ++i) {
                s.folders[i].crc_defined = defined[i];
                s.folders[i].crc = crcs[i];
            }
        }
        id = in.byte();
    }
    if (id == kSubStreamsInfo) {
        id = in.byte();
        if (id == kNumUnpackStream) {
            for (Folder& f : s.folders) f.substreams = in.count();
            id = in.byte();
        }
        const bool sizes = id == kSize;
        for (const Folder& f : s.folders) {
            if (f.substreams == 0) continue;
            std::uint64_t sum = 0;
            // The size of the last stream is not stored: it is what remains. A folder of 100 bytes
            // with three streams stores 30 and 50, and the third gets 20.
            for (std::uint64_t i = 0; i + 1 < f.substreams; ++i) {
                const std::uint64_t size = sizes ? in.number() : 0;
                // Keeps sum from passing the folder's size, so that no subtraction here can wrap.
                if (size > f.unpacked() - sum) throw Malformed{};
                sum += size;
                s.substream_sizes.push_back(size);
            }
            s.substream_sizes.push_back(f.unpacked() - sum);
            if (s.substream_sizes.size() > kItemsMax) throw Malformed{};
        }
        if (sizes) id = in.byte();
        std::vector<bool> defined;
        std::vector<std::uint32_t> crcs;
        for (; id != kEnd; id = in.byte()) {
            if (id != kCrc) throw Malformed{};
            std::uint64_t unknown = 0;
            for (const Folder& f : s.folders) {
                // The header repeats no CRC already known from the folder. With one folder of a
                // single stream and a CRC, and another of three streams, it holds 3 digests, not
                // 4.
                if (f.substreams != 1 || !f.crc_defined) unknown += f.substreams;
            }
            crcs = digests(in, unknown, defined);
        }
        // A folder of one stream keeps its file's check as its own.
        std::size_t next = 0;
        for (const Folder& f : s.folders) {
            for (std::uint64_t i = 0; i < f.substreams; ++i) {
                if (f.substreams == 1 && f.crc_defined) {
                    s.substream_crc_defined.push_back(true);
                    s.substream_crcs.push_back(f.crc);
                    continue;
                }
                // next counts just the streams included in unknown above. Without a kCrc section
                // defined is empty, and these streams are marked as having no CRC.
                const bool known = next < defined.size() && defined[next];
                s.substream_crc_defined.push_back(known);
                s.substream_crcs.push_back(known ? crcs[next] : 0);
                ++next;
            }
        }
        id = in.byte();
    } else {
        // Without this section each folder holds a single file, so the folder's size and CRC are
        // the file's.
        for (const Folder& f : s.folders) {
            s.substream_sizes.push_back(f.unpacked());
            s.substream_crc_defined.push_back(f.crc_defined);
            s.substream_crcs.push_back(f.crc);
        }
    }
    if (id != kEnd) throw Malformed{};
    for (const Folder& f : s.folders) {
        if (f.unpack_sizes.empty()) throw Malformed{};
    }
    return s;
}

std::uint64_t dictionary_of(const Coder& c) {
    if (c.id == kLzma && c.props.size() >= 5) {
        std::uint32_t d = 0;
        // In the five LZMA property bytes the dictionary size is the last four, little-endian; the
        // first holds other settings.
        for (int i = 0; i < 4; ++i) d |= static_cast<std::uint32_t>(static_cast<unsigned char>(c.props[1 + i])) << (8 * i);
        return d;
    }
    if (c.id == kLzma2 && c.props.size() == 1) {
        const unsigned bits = static_cast<unsigned char>(c.props[0]);
        if (bits >= 40) return 0xFFFFFFFFu;
        // LZMA2 packs the size into one byte: 24 gives 2 << 23 = 16 MiB, 25 gives 3 << 23 = 24
        // MiB. From 40 up the answer is the largest 32-bit number.
        return static_cast<std::uint64_t>(2 | (bits & 1)) << (bits / 2 + 11);
    }
    return 0;
}

// The header itself, kept compressed by its own folder: LZMA (what 7-Zip writes) or LZMA2.
std::string decode_header(core::File& file, const Streams& s) {
    // Only the plain case is decoded: one folder, one packed stream, one coder. Everything else
    // gives no layout.
    if (s.folders.size() != 1 || s.pack_sizes.size() != 1) throw Malformed{};
    const Folder& f = s.folders[0];
    if (f.coders.size() != 1) throw Malformed{};
    const Coder& c = f.coders[0];
    lzma_filter filters[2] = {};
    // liblzma takes a list of filters that ends with this id.
    filters[1].id = LZMA_VLI_UNKNOWN;
    if (c.id == kLzma) {
        filters[0].id = LZMA_FILTER_LZMA1;
    } else if (c.id == kLzma2) {
        filters[0].id = LZMA_FILTER_LZMA2;
    } else {
        throw Malformed{};  // encrypted, or a coder nobody uses here
    }
    // The order matters: the limits come first, so 32 plus the packed size cannot wrap, and
    // pack_pos is compared with the file's size before it is subtracted from it. Offsets count
    // from the end of the 32-byte start.
    if (f.unpacked() > kHeaderMax || s.pack_sizes[0] > kHeaderMax ||
        s.pack_pos > file.size() || file.size() - s.pack_pos < 32 + s.pack_sizes[0]) {
        throw Malformed{};
    }
    std::string packed(static_cast<std::size_t>(s.pack_sizes[0]), '\0');
    if (file.read_at(packed.data(), packed.size(), 32 + s.pack_pos) != packed.size()) throw Malformed{};
    if (lzma_properties_decode(&filters[0], nullptr,
                               reinterpret_cast<const std::uint8_t*>(c.props.data()),
                               c.props.size()) != LZMA_OK) {
        throw Malformed{};
    }
    // A dictionary larger than the output is never looked into: the decoder gets no more
    // than the header's size, whatever the coder names.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A coder naming 64 MiB for a header of 10000 bytes gets 10000; the lower bound is the least
    // that liblzma accepts. The cast loses nothing, as the unpacked size is at most kHeaderMax.
    options->dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        options->dict_size, std::max<std::uint64_t>(f.unpacked(), LZMA_DICT_SIZE_MIN)));
    lzma_stream z = LZMA_STREAM_INIT;
    const lzma_ret ready = lzma_raw_decoder(&z, filters);
    // Given no allocator, liblzma took the options with malloc. The decoder needs them no longer,
    // and freeing them before the test covers both outcomes.
    free(filters[0].options);
    if (ready != LZMA_OK) throw Malformed{};
    // The output grows as it is decoded: the size the header claims is not trusted with
    // memory before the packed bytes bear it out.
    const std::size_t want = static_cast<std::size_t>(f.unpacked());
    // Starts at 64 KiB at most and doubles up to the wanted size: 200000 bytes pass through 65536
    // and 131072.
    std::string out(std::min<std::size_t>(want, 64u << 10), '\0');
    z.next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
    z.avail_in = packed.size();
    z.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    z.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    std::size_t done = 0;
    for (;;) {
        // Once the input is used up, LZMA_FINISH says that no more will come, so truncated data
        // end in an error instead of an endless loop.
        r = lzma_code(&z, z.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
        done = out.size() - z.avail_out;
        // Raw LZMA data may lack an end marker, so reaching the wanted size ends the loop as well.
        // That is why LZMA_OK is accepted below beside LZMA_STREAM_END.
        if (r != LZMA_OK || done == want) break;
        if (z.avail_out == 0) {
            out.resize(std::min(want, out.size() * 2));
            // resize() may move the string, so the output pointer is set anew from the bytes done.
            z.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + done;
            z.avail_out = out.size() - done;
        }
    }
    // Released before the checks, which leave by throwing.
    lzma_end(&z);
    if (done != want || (r != LZMA_OK && r != LZMA_STREAM_END)) throw Malformed{};
    if (f.crc_defined && lzma_crc32(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), 0) != f.crc) {
        throw Malformed{};
    }
    return out;
}

SevenZipLayout read_header(Bytes& in, std::uint8_t first) {
    if (first != kHeader) throw Malformed{};
    Streams s;
    std::uint8_t id = in.byte();
    // Archive properties are pairs of a type and a sized body, ended by type 0; their content is
    // passed over.
    if (id == kArchiveProperties) {
        while (in.number() != 0) (void)in.take(in.number());
        id = in.byte();
    }
    if (id == kAdditionalStreamsInfo) throw Malformed{};
    if (id == kMainStreamsInfo) {
        s = read_streams(in);
        id = in.byte();
    }
    SevenZipLayout layout;
    std::uint64_t pack_at = 32 + s.pack_pos;
    // Runs on over all folders, which take their packed streams in order: a folder with four moves
    // the next one's start past all four sizes.
    std::size_t pack_index = 0;
    for (const Folder& f : s.folders) {
        SevenZipLayout::Folder out;
        out.unpacked = f.unpacked();
        for (const Coder& c : f.coders) {
            if (c.id == kAes) out.encrypted = true;
            out.dictionary = std::max(out.dictionary, dictionary_of(c));
        }
        // The size the coder names is kept beside the limited one: 64 MiB for a folder of 1 MiB
        // gives claimed_dictionary 64 MiB and dictionary 1 MiB.
        out.claimed_dictionary = out.dictionary;
        // what a decoder of the folder holds at most
        out.dictionary = std::min(out.dictionary, std::max<std::uint64_t>(out.unpacked, 4096));
        if (pack_index + f.packed > s.pack_sizes.size()) throw Malformed{};
        out.pack_offset = pack_at;
        // The size of the first packed stream only, which is all of the folder's packed data when
        // packed is 1.
        out.pack_size = s.pack_sizes[pack_index];
        for (std::uint64_t i = 0; i < f.packed; ++i) {
            if (s.pack_sizes[pack_index] > (std::uint64_t{1} << 62) - pack_at) throw Malformed{};
            pack_at += s.pack_sizes[pack_index++];
        }
        // Set only for a lone LZMA2 coder on one packed stream. Just then do the bytes in the file
        // form the chunks that _lzma2_pieces walks through.
        if (f.coders.size() == 1 && f.packed == 1 && f.coders[0].id == kLzma2 &&
            f.coders[0].props.size() == 1) {
            out.lzma2 = static_cast<std::uint8_t>(f.coders[0].props[0]);
        }
        layout.folders.push_back(out);
    }
    std::vector<bool> empty;
    std::vector<bool> attributes_defined;
    std::vector<std::uint32_t> attributes;
    std::uint64_t files = 0;
    if (id == kFilesInfo) {
        files = in.count();
        for (std::uint64_t type = in.number(); type != kEnd; type = in.number()) {
            // Each property gets a reader of its own, limited to its stated size. A type not
            // handled here is thereby skipped whole, and a damaged one cannot read on into the
            // next.
            Bytes property(in.take(in.number()));
            if (type == kEmptyStream) {
                // A set bit marks an entry without data, such as a folder or an empty file.
                empty = property.bits(files);
            } else if (type == kWinAttributes) {
                attributes_defined = property.defined(files);
                // Nonzero says that the attributes are kept in another stream, which is not read
                // here.
                if (property.byte() != 0) throw Malformed{};
                attributes.resize(static_cast<std::size_t>(files));
                for (std::size_t i = 0; i < attributes.size(); ++i) {
                    if (attributes_defined[i]) attributes[i] = property.u32();
                }
            }
        }
        id = in.byte();
    }
    if (id != kEnd) throw Malformed{};
    // Files with data take the folders' streams in order; a folder of no streams takes none.
    std::size_t folder = 0;
    // Streams of the current folder not yet given to a file.
    std::uint64_t left = s.folders.empty() ? 0 : s.folders[0].substreams;
    std::size_t stream = 0;
    std::uint64_t offset = 0;  // in the folder
    for (std::uint64_t i = 0; i < files; ++i) {
        SevenZipLayout::File file;
        // The high 16 bits hold a POSIX mode (libarchive takes them without the flag that
        // says so).
        if (i < attributes.size() && attributes_defined[i]) {
            // Attributes of 0xA1FF0000 hold the mode 0xA1FF, octal 120777; its type bits are
            // 0120000, a symbolic link.
            file.link = ((attributes[i] >> 16) & 0170000) == 0120000;
        }
        // Without the empty-stream property every entry has data.
        if (empty.empty() || !empty[static_cast<std::size_t>(i)]) {
            // A loop, since several folders in a row may have no streams. With 2, 0 and 1 streams
            // the third file lands in folder 2 at offset 0. Running out of folders means that
            // files and streams disagree.
            while (left == 0) {
                if (++folder >= s.folders.size()) throw Malformed{};
                left = s.folders[folder].substreams;
                offset = 0;
            }
            --left;
            file.folder = static_cast<std::int64_t>(folder);
            file.offset = offset;
            file.crc_defined = s.substream_crc_defined.at(stream);
            file.crc = s.substream_crcs.at(stream);
            // The index moves on only here, after the CRC has been taken from the same place.
            file.size = s.substream_sizes.at(stream++);
            offset += file.size;
        }
        layout.files.push_back(file);
    }
    // A stream left without a file shows that the two lists do not match, and the layout would be
    // wrong.
    if (stream != s.substream_sizes.size()) throw Malformed{};
    return layout;
}

}  // namespace

std::vector<SevenZipPiece> _lzma2_pieces(core::File& file, const SevenZipLayout::Folder& folder) {
    // Each chunk begins with its control byte: 0 ends the stream; 1 and 2 are stored chunks
    // (1 resetting the dictionary) of a 16-bit size; from 0x80 an LZMA chunk with its unpacked
    // and packed sizes, which from 0xE0 resets the dictionary and sets new properties.
    std::vector<SevenZipPiece> pieces;
    // at counts packed bytes from the folder's start, out the unpacked bytes they yield. A piece
    // records both where decoding can begin afresh. Any doubt returns no pieces at all rather than
    // some.
    std::uint64_t at = 0;
    std::uint64_t out = 0;
    // The headers are read through a window of the file, a read for each only where chunks
    // are large.
    std::vector<unsigned char> window(64 << 10);
    std::uint64_t window_at = 0;
    std::size_t window_size = 0;
    for (;;) {
        if (at >= folder.pack_size) return {};
        // Six bytes is the longest chunk header: control byte, two sizes of two bytes and a
        // properties byte. Near the end of the folder fewer are left, and the checks below decide
        // whether they suffice.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(6, folder.pack_size - at));
        // Loads the window anew from this chunk on when its header is not wholly inside. Small
        // chunks thus share one read of 64 KiB.
        if (at < window_at || at + want > window_at + window_size) {
            window_at = at;
            window_size = file.read_at(window.data(),
                                       static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), folder.pack_size - at)),
                                       folder.pack_offset + at);
            if (window_size < want) return {};
        }
        const unsigned char* h = window.data() + (at - window_at);
        const unsigned control = h[0];
        if (control == 0) {
            // The end byte must be the last packed byte, and the chunks must add up to the
            // folder's size; otherwise the walk has gone astray.
            if (at + 1 != folder.pack_size || out != folder.unpacked) return {};
            return pieces;
        }
        std::uint64_t unpacked = 0;
        std::uint64_t step = 0;
        if (control == 1 || control == 2) {
            if (want < 3) return {};
            // Sizes are stored less one: 0F FF means 4096 bytes, and the step is 3 + 4096 = 4099.
            unpacked = (static_cast<std::uint64_t>(h[1]) << 8 | h[2]) + 1;
            step = 3 + unpacked;
        } else if (control >= 0x80) {
            // Chunks from 0xC0 up carry a properties byte and need all six bytes; the others need
            // five.
            if (want < 6 && (want < 5 || control >= 0xC0)) return {};
            // The low five bits of the control byte are the top of the unpacked size, so a chunk
            // yields at most 0x1FFFFF + 1 bytes, 2 MiB.
            unpacked = ((static_cast<std::uint64_t>(control & 0x1F) << 16) | static_cast<std::uint64_t>(h[1]) << 8 | h[2]) + 1;
            // For control 0xE0 and a stored packed size of 01 00 the step is 5 + 1 + 257 = 263.
            step = 5 + (control >= 0xC0 ? 1 : 0) + ((static_cast<std::uint64_t>(h[3]) << 8 | h[4]) + 1);
        } else {
            return {};
        }
        // The first chunk has to reset the dictionary, or its data would refer to bytes before the
        // folder.
        if (pieces.empty() && control != 1 && control < 0xE0) return {};
        // A stored chunk with control 1 begins a piece only as the very first. Later it stays
        // within the current one, since it resets the dictionary but brings no new properties for
        // the LZMA chunks after it.
        if (pieces.empty() || control >= 0xE0) pieces.push_back({at, out});
        at += step;
        out += unpacked;
        if (pieces.size() > kItemsMax) return {};
    }
}

std::optional<SevenZipLayout> _seven_zip_layout(core::File& file) {
    try {
        char start[32];
        if (file.read_at(start, sizeof start, 0) != sizeof start ||
            std::memcmp(start, "7z\xBC\xAF\x27\x1C", 6) != 0) {
            return std::nullopt;
        }
        // These 20 bytes describe the header: its offset from the end of the 32-byte start, its
        // size and its CRC.
        Bytes head(std::string_view(start + 12, 20));
        const std::uint64_t offset = static_cast<std::uint64_t>(head.u32()) | static_cast<std::uint64_t>(head.u32()) << 32;
        const std::uint64_t size = static_cast<std::uint64_t>(head.u32()) | static_cast<std::uint64_t>(head.u32()) << 32;
        const std::uint32_t crc = head.u32();
        // A size of 0 is an archive without entries, which needs no layout. The offset is compared
        // before it is subtracted, and the size is limited before memory is taken for it.
        if (size == 0 || size > kHeaderMax || offset > file.size() || file.size() - offset < 32 + size) {
            return std::nullopt;
        }
        std::string header(static_cast<std::size_t>(size), '\0');
        // The CRC is checked before anything is parsed, so a damaged header ends here.
        if (file.read_at(header.data(), header.size(), 32 + offset) != header.size() ||
            lzma_crc32(reinterpret_cast<const std::uint8_t*>(header.data()), header.size(), 0) != crc) {
            return std::nullopt;
        }
        std::uint64_t header_dictionary = 0;
        // A decoded header may itself be an encoded one. Four rounds are allowed, so a chain of
        // them cannot go on without end; after that there is no layout.
        for (int depth = 0; depth < 4; ++depth) {
            Bytes in(header);
            const std::uint8_t first = in.byte();
            if (first != kEncodedHeader) {
                SevenZipLayout layout = read_header(in, first);
                layout.header_dictionary = header_dictionary;
                return layout;
            }
            const Streams s = read_streams(in);
            // Keeps the largest dictionary named in any round, as the coders state it and not as
            // decode_header limits it.
            for (const Folder& f : s.folders) {
                for (const Coder& c : f.coders) header_dictionary = std::max(header_dictionary, dictionary_of(c));
            }
            // The cursor in refers to the old header and ends with this round; s owns copies of
            // what it needs, so the string can be replaced.
            header = decode_header(file, s);
        }
    } catch (const Malformed&) {
    } catch (const std::out_of_range&) {
    } catch (const core::Error&) {
    } catch (const std::bad_alloc&) {
    }
    // Reached after a caught failure and when the rounds are used up. The caller cannot tell
    // damage from an archive that is merely not understood.
    return std::nullopt;
}

}  // namespace velkor::compression
