/*
 * Checks ReadRegistryPorts against real registry values. For each test the fixture makes a key
 * named after the process id, so that test programs running side by side do not share one; the
 * test fills it through SetString and SetNumber, and TearDown removes it. Ports flattens the
 * entries to "name=port" texts, so one comparison covers names, data and order.
 */
#include "platform/PortRegistry.h"

#include "platform/Error.h"
#include "platform/WideText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// A scratch key under HKEY_CURRENT_USER with the given values, deleted afterwards.
class RegistryPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        FSubKey = "Software\\upk-test-" + std::to_string(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Widen(FSubKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &FKey, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a failed SetUp, so the key may never have been
        // opened.
        if (FKey)
            RegCloseKey(FKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, Widen(FSubKey).c_str());
    }

    void SetString(const std::string& name, const std::string& data, DWORD type = REG_SZ)
    {
        const std::wstring wide = Widen(data);
        // The size is in bytes and includes the closing null: "COM1" takes (4 + 1) * 2 = 10, an
        // empty text 2. A failed assertion leaves only this helper; the test itself goes on.
        ASSERT_EQ(RegSetValueExW(FKey, Widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(wide.c_str()),
                                 static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    void SetNumber(const std::string& name, DWORD value)
    {
        ASSERT_EQ(RegSetValueExW(FKey, Widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value),
                  ERROR_SUCCESS);
    }
    std::string Key() const { return "HKEY_CURRENT_USER\\" + FSubKey; }

    std::string FSubKey;
    HKEY FKey = nullptr;
};

std::vector<std::string> Ports(const std::vector<TPortEntry>& entries)
{
    std::vector<std::string> ports;
    for (const TPortEntry& entry : entries)
        ports.push_back(entry.Name + "=" + entry.Port);
    return ports;
}

// Names in string order regardless of case (a "\\" before the letters), not in
// numeric order; data as stored.
TEST_F(RegistryPorts, ValuesComeInTheOrderOfTheirNames)
{
    SetString("Serial2", "COM1");
    SetString("Serial10", "COM7");
    SetString("\\Device\\VCP0", "COM12");
    SetString("b", "COM3", REG_EXPAND_SZ);
    SetString("A", "");
    // "Serial10" precedes "Serial2" because '1' is below '2' at the seventh character. "b"
    // precedes both only when case is ignored: in plain ASCII 'S' sorts before 'b'.
    EXPECT_EQ(Ports(ReadRegistryPorts(Key())), (std::vector<std::string>{"\\Device\\VCP0=COM12", "A=", "b=COM3",
                                                                          "Serial10=COM7", "Serial2=COM1"}));
    EXPECT_EQ(Ports(ReadRegistryPorts("HKCU\\" + FSubKey)).size(), 5u);
}

TEST_F(RegistryPorts, ValueThatIsNoStringIsAnError)
{
    SetString("Serial0", "COM1");
    SetNumber("Serial1", 7);
    // A second number shows which one is reported: the first in name order.
    SetNumber("Serial2", 8);
    try {
        ReadRegistryPorts(Key());
        FAIL() << "read a number as a port";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'Serial1'");
    }
}

TEST_F(RegistryPorts, MissingKeyOrUnknownRootGivesNoPorts)
{
    EXPECT_TRUE(ReadRegistryPorts(Key() + "\\missing").empty());
    EXPECT_TRUE(ReadRegistryPorts("HKEY_NOWHERE\\" + FSubKey).empty());
}

}  // namespace
