/*
 * Pins down the byte layout and checksum of the two frame kinds. Fixed frames are compared with
 * what BuildStatusFrame and BuildPageFrame produce, decoded frames are built again to show that
 * nothing is lost, and CalcCrc is held against an independent CRC routine. In both frames the
 * checksum covers everything between the sync byte and the checksum itself and is stored low byte
 * first. kWorkedStatus is the common starting point, which tests copy and alter.
 */
#include "protocol/Frames.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TBytes Bytes(const std::string& text)
{
    return TBytes(text.begin(), text.end());
}

std::uint16_t Crc(const TBytes& data, std::uint16_t start = 0)
{
    // The length is cut to 16 bits, so `data` must stay below 65536 bytes.
    return CalcCrc(start, data.data(), static_cast<std::uint16_t>(data.size()));
}

// The common table-free CRC-16/XMODEM: register starts at 0, MSB first, no final xor.
std::uint16_t Xmodem(const std::uint8_t* data, std::size_t count)
{
    std::uint16_t r = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Each byte enters at the top of the register and is shifted out bit by bit. For the
        // single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and
        // the eighth pushes the bit out and leaves 0x1021.
        r ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
    }
    return r;
}

// The request of the worked example: page 5, flag nibble 0xA, software 0x1203, hardware 0.1 rev 2.
const TBytes kWorkedStatus = {0x55, 0x02, 0x03, 0x12, 0x01, 0x00, 0x02, 0x00, 0x05, 0xA0, 0xAC, 0xFB};

struct TCrcCase {
    const char* Name;
    std::uint16_t Start;
    TBytes Data;
    std::uint16_t Expected;
};

TEST(Frames, CalcCrcCheckValues)
{
    // The short cases show how bytes move through the register: 01 lands in the low byte, a second
    // byte pushes it to 0x0100, and only a third pushes it out and brings in the polynomial
    // 0x1021. With no data the start value comes back unchanged.
    const TCrcCase cases[] = {
        {"worked status frame", 0, {0x02, 0x03, 0x12, 0x01, 0x00, 0x02, 0x00, 0x05, 0xA0}, 0xFBAC},
        {"01", 0, {0x01}, 0x0001},
        {"01 00", 0, {0x01, 0x00}, 0x0100},
        {"01 00 00", 0, {0x01, 0x00, 0x00}, 0x1021},
        {"abc", 0, Bytes("abc"), 0x1EE4},
        {"123456789", 0, Bytes("123456789"), 0xBEEF},
        {"empty, start 0", 0, {}, 0x0000},
        {"empty, start 1234", 0x1234, {}, 0x1234},
        {"empty, start FFFF", 0xFFFF, {}, 0xFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Crc(c.Data, c.Start), c.Expected) << c.Name;
}

TEST(Frames, CalcCrcIsXmodemOfHeadXorTail)
{
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 random(20240501);
    std::uniform_int_distribution<int> byte(0, 255);
    // At least two bytes are needed for the tail. With exactly two the head is empty, its CRC is
    // 0, and the result is the tail itself.
    for (std::size_t size : {2u, 3u, 9u, 64u, 531u}) {
        TBytes data(size);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(byte(random));
        const std::uint16_t tail = static_cast<std::uint16_t>((data[size - 2] << 8) | data[size - 1]);
        EXPECT_EQ(Crc(data), Xmodem(data.data(), size - 2) ^ tail) << size << " bytes";
    }
    // The reference itself is the usual XMODEM (31C3 on the check message), which CalcCrc is not.
    const TBytes check = Bytes("123456789");
    EXPECT_EQ(Xmodem(check.data(), check.size()), 0x31C3);
}

TEST(Frames, StatusFrameValidity)
{
    EXPECT_TRUE(IsValidStatusFrame(kWorkedStatus.data()));

    TBytes swapped = kWorkedStatus;
    std::swap(swapped[10], swapped[11]);
    EXPECT_FALSE(IsValidStatusFrame(swapped.data()));

    TBytes badSync = kWorkedStatus;
    // The checksum does not cover the sync byte, so it still matches here; only a check of the
    // sync byte can refuse the frame.
    badSync[0] = 0x54;
    EXPECT_FALSE(IsValidStatusFrame(badSync.data()));

    TBytes flipped = kWorkedStatus;
    flipped[9] ^= 0x01;
    EXPECT_FALSE(IsValidStatusFrame(flipped.data()));

    // The type byte is not part of validity: any type with a right checksum passes.
    for (std::uint8_t type : {0, 3, 255}) {
        TBytes frame = kWorkedStatus;
        frame[1] = type;
        // Nine bytes from index 1, the type up to the page word; the result goes to indexes 10 and
        // 11.
        const std::uint16_t crc = CalcCrc(0, frame.data() + 1, 9);
        frame[10] = static_cast<std::uint8_t>(crc & 0xFF);
        frame[11] = static_cast<std::uint8_t>(crc >> 8);
        EXPECT_TRUE(IsValidStatusFrame(frame.data())) << "type " << int(type);
    }
}

TEST(Frames, DecodeWorkedStatusFrame)
{
    const TStatusFrame f = TStatusFrame::Decode(kWorkedStatus.data());
    EXPECT_EQ(f.Type, kFramePageRequest);
    EXPECT_EQ(f.SwVersion, 0x1203);
    EXPECT_EQ(f.HwMinor, 1);
    EXPECT_EQ(f.HwRevision, 2);
    EXPECT_EQ(f.HwMajor, 0);
    // The word holds the flags in its top four bits and the page in the lower twelve: 0xA005 is
    // flags 0xA and page 0x005.
    EXPECT_EQ(f.PageWord, 0xA005);
    EXPECT_EQ(f.PageNumber(), 5);
    EXPECT_EQ(f.Flags(), 0xA);

    EXPECT_EQ(BuildStatusFrame(f), kWorkedStatus);
}

TEST(Frames, DecodeKeepsEveryFieldApart)
{
    // Distinct bytes everywhere, so a swapped or misplaced field shows.
    const TStatusFrame fields{4, 0xF1E2, 0xD3C4, 0xB5, 0xFF, 0x3FFF};
    const TBytes frame = BuildStatusFrame(fields);
    ASSERT_EQ(frame.size(), kStatusFrameSize);
    // The checksum bytes are taken from the frame itself, so this line compares the fields only;
    // the validity check after it covers the checksum.
    EXPECT_EQ(frame, (TBytes{0x55, 0x04, 0xE2, 0xF1, 0xC4, 0xD3, 0xB5, 0xFF, 0xFF, 0x3F, frame[10], frame[11]}));
    EXPECT_TRUE(IsValidStatusFrame(frame.data()));
    EXPECT_EQ(TStatusFrame::Decode(frame.data()), fields);
}

TEST(Frames, WorkedPageFrame)
{
    TVarLoadPage page;
    page.Header = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    page.Words = {0x1234, 0xABCD};
    const TBytes expected = {0x55, 0x03, 0x05, 0xA0, 0x00, 0x01, 0x02, 0x03, 0x04,
                             0x05, 0x06, 0x07, 0x34, 0x12, 0xCD, 0xAB, 0xA5, 0xEF};
    // After sync and type 3 come the page word, the eight header bytes as they are, and the data
    // words low byte first: 0x1234 goes out as 34 12.
    EXPECT_EQ(BuildPageFrame(0xA005, page), expected);
}

TEST(Frames, PageFrameCarriesFullPageWord)
{
    // A request for page 4095 with flag nibble 3.
    TBytes request = kWorkedStatus;
    request[8] = 0xFF;
    request[9] = 0x3F;
    const std::uint16_t crc = CalcCrc(0, request.data() + 1, 9);
    request[10] = static_cast<std::uint8_t>(crc & 0xFF);
    request[11] = static_cast<std::uint8_t>(crc >> 8);
    ASSERT_TRUE(IsValidStatusFrame(request.data()));
    const TStatusFrame decoded = TStatusFrame::Decode(request.data());
    EXPECT_EQ(decoded.PageNumber(), 4095);
    EXPECT_EQ(decoded.Flags(), 3);

    TVarLoadPage page;
    page.Words = {0x0102};
    const TBytes frame = BuildPageFrame(decoded.PageWord, page);
    // A page frame has 14 bytes plus two for each word, here 14 + 2 = 16.
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(frame[2], 0xFF);
    // 0x3F still carries the flag nibble 3; the page number alone, 0x0FFF, would give 0x0F.
    EXPECT_EQ(frame[3], 0x3F);
    EXPECT_EQ(Crc(TBytes(frame.begin() + 1, frame.end() - 2)), frame[14] | (frame[15] << 8));
}

TEST(Frames, PageFrameWithoutWords)
{
    TVarLoadPage page;
    page.Header = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    const TBytes frame = BuildPageFrame(0x0007, page);
    ASSERT_EQ(frame.size(), 14u);
    const TBytes body = {0x03, 0x07, 0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    EXPECT_EQ(frame[0], kSync);
    // Indexes 1 to 11: the type, two bytes of page word and eight of header. The checksum follows
    // directly, as there are no words.
    EXPECT_EQ(TBytes(frame.begin() + 1, frame.begin() + 12), body);
    EXPECT_EQ(frame[12] | (frame[13] << 8), Crc(body));
}

// What a low-latency read asks for: the rest of the frame that starts at the first sync byte.
TEST(Frames, StatusFrameBytesMissing)
{
    struct TCase {
        const char* Name;
        TBytes Buffer;
        std::size_t Expected;
    };
    // The answer is 12 less the bytes held from the first 0x55 on: in 00 13 55 02 03 that is
    // three, so 9. Without a sync byte, or with a whole frame already there, it is 12, not 0.
    const TCase cases[] = {
        {"empty", {}, 12},
        {"noise only", {0x01, 0x02, 0xAA}, 12},
        {"sync alone", {0x55}, 11},
        {"noise then part of a frame", {0x00, 0x13, 0x55, 0x02, 0x03}, 9},
        {"all but the last byte", TBytes(kWorkedStatus.begin(), kWorkedStatus.end() - 1), 1},
        {"a second sync inside counts from the first", {0x55, 0x55, 0x02}, 9},
        {"a whole frame left over asks for a whole one", kWorkedStatus, 12},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(StatusFrameBytesMissing(c.Buffer), c.Expected) << c.Name;
}

}  // namespace
