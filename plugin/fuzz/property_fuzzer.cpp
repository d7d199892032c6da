// libFuzzer target for the plug-in's property entry points as a host calls
// them: a plug-in made by the factory and initialized against a stand-in
// host table (no bundle, no agent), then a run of property calls read from
// the input. Each call names an object (the plug-in, its device, its stream
// or any id), a selector (a known one or any code), a scope and element,
// sizes, qualifier bytes and data bytes. Buffers are exactly as large as
// the call says, so reading or writing past them is caught; an answer never
// claims more bytes than the buffer had.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CameraPlugIn.h"
#include "FakeDalHost.h"
#include "Factory.h"
#include "PlugInTestEnv.h"
#include "foundation/Clock.h"

namespace {

using plugintest::tableOf;

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr DalObjectID kPlugInId = 50;

constexpr DalPropertySelector kSelectors[] = {
    kDalObjectPropertyName, kDalObjectPropertyManufacturer, kDalObjectPropertyListenerAdded,
    kDalObjectPropertyListenerRemoved, kDalObjectPropertyElementName, kDalObjectPropertyElementCategoryName,
    kDalObjectPropertyElementNumberName, kDalDevicePropertyDeviceName, kDalDevicePropertyDeviceManufacturer,
    kDalDevicePropertyDeviceUID, kDalDevicePropertyModelUID, kDalDevicePropertyTransportType,
    kDalDevicePropertyIsAlive, kDalDevicePropertyIsHidden, kDalDevicePropertyConfigurationApplication,
    kDalDevicePropertyHogMode, kDalDevicePropertyDeviceMaster, kDalDevicePropertyStreams,
    kDalDevicePropertyClockDomain, kDalDevicePropertyVideoDigitizerComponents, kDalDevicePropertyDiff,
    kDalDevicePropertyOver, kDalDevicePropertyPmac, kDalDevicePropertyCanProcessRS422Command,
    kDalStreamPropertyDirection, kDalStreamPropertyStartingChannel, kDalStreamPropertyLatency,
    kDalStreamPropertyTerminalType, kDalStreamPropertyFormatDescription, kDalStreamPropertyFormatDescriptions,
    kDalStreamPropertyFrameRates, kDalStreamPropertyFrameRate, kDalStreamPropertyClock, kDalSelectorWildcard,
};
constexpr DalPropertyScope kScopes[] = {kDalScopeGlobal, kDalScopeInput, kDalScopeOutput, kDalScopeWildcard};

// Reads the input front to back; zeros once it runs out.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
    bool done() const { return mPos >= mSize; }
    std::uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = w << 8 | byte();
        return w;
    }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out;
        while (out.size() < n && mPos < mSize) out.push_back(mData[mPos++]);
        out.resize(n);
        return out;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPos = 0;
};

// Bytes on the heap, exactly n of them (null for none), so that sanitizers
// see every access past them.
struct ExactBuffer {
    explicit ExactBuffer(std::vector<std::uint8_t> bytes) : size(bytes.size()) {
        if (size) {
            data.reset(new std::uint8_t[size]);
            std::memcpy(data.get(), bytes.data(), size);
        }
    }
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
};

struct Harness {
    plugintest::PrivateRuntime runtime;
    plugintest::LogCapture log;
    foundation::VirtualClock clock;
    std::unique_ptr<plugintest::FakeDalHost> host;
    DalPlugInRef ref = nullptr;
    DalObjectID device = 0;
    DalObjectID stream = 0;

    Harness() {
        const std::string hostId = "com.example.FuzzHost";
        plugintest::installTestReceiver(hostId, clock);
        host = std::make_unique<plugintest::FakeDalHost>(hostId);
        PlugInOptions options;
        options.variant = plugintest::referenceVariant();
        options.clock = &clock;
        ref = makeLumivoPlugIn(host->table(), DAL_HARDWARE_PLUGIN_TYPE_ID, options);
        check(ref != nullptr);
        check(tableOf(ref).InitializeWithObjectID(ref, kPlugInId) == kDalStatusNoError);
        const auto created = host->created();
        check(created.size() == 2);
        device = created[0].id;
        stream = created[1].id;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    Harness& h = *harness;
    const DalPlugInInterface& table = tableOf(h.ref);
    Reader in(data, size);

    for (int calls = 0; calls < 16 && !in.done(); ++calls) {
        const std::uint8_t op = in.byte();
        const std::uint8_t which = in.byte();
        DalObjectID object = which % 4 == 0 ? kPlugInId : which % 4 == 1 ? h.device : which % 4 == 2 ? h.stream : in.word();
        const std::uint8_t pick = in.byte();
        DalPropertyAddress address{};
        address.selector = pick < 2 * std::size(kSelectors) ? kSelectors[pick % std::size(kSelectors)] : in.word();
        const std::uint8_t scope = in.byte();
        address.scope = scope < 128 ? kScopes[scope % std::size(kScopes)] : in.word();
        const std::uint8_t element = in.byte();
        address.element = element < 128 ? kDalElementMain : element < 192 ? element : in.word();
        ExactBuffer qualifier(in.bytes(in.byte() % 32));
        const std::uint32_t dataSize = std::uint32_t(in.byte()) << 4 | in.byte() % 16;

        switch (op % 5) {
            case 0: {
                DalBoolean has = 2;
                if (table.ObjectHasProperty(h.ref, object, &address, &has) == kDalStatusNoError) check(has <= 1);
                break;
            }
            case 1: {
                DalBoolean settable = 2;
                if (table.ObjectIsPropertySettable(h.ref, object, &address, &settable) == kDalStatusNoError)
                    check(settable <= 1);
                break;
            }
            case 2: {
                std::uint32_t needed = 0;
                (void)table.ObjectGetPropertyDataSize(h.ref, object, &address, std::uint32_t(qualifier.size),
                                                      qualifier.data.get(), &needed);
                break;
            }
            case 3: {
                ExactBuffer out(std::vector<std::uint8_t>(dataSize, 0xa5));
                std::uint32_t used = 0xffffffffu;
                if (table.ObjectGetPropertyData(h.ref, object, &address, std::uint32_t(qualifier.size),
                                                qualifier.data.get(), dataSize, &used,
                                                out.data.get()) == kDalStatusNoError)
                    check(used <= dataSize);
                break;
            }
            case 4: {
                ExactBuffer bytes(in.bytes(dataSize));
                (void)table.ObjectSetPropertyData(h.ref, object, &address, std::uint32_t(qualifier.size),
                                                  qualifier.data.get(), dataSize, bytes.data.get());
                break;
            }
        }
    }
    return 0;
}
