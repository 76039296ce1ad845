// The module list: names, order, served interfaces and the Configurator row.
#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <vector>

#include "framework/ModuleException.h"
#include "framework/ModuleRegistry.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "modules/Modules.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "service/UpdaterService.h"

namespace Korvane::Updater {
namespace {

using Korvane::Bax::ModuleRegistry;

// The order RegModules gives when no Configurator exists beforehand. The tests compare whole
// lists, so a new or moved module needs the same change here.
const std::vector<std::string> kListOrder = {
    "CurlAdapter",       "BrimelProxy",          "Configurator", "BTEngine",    "StorageRepository", "ServerProxy",
    "UpdaterAPIGateway", "TorrentCreateFactory", "UpdaterBrain", "InternalAPI", "LocalAPI"};

// The registry is one object for the whole process, so modules left by one test would make the
// next RegModules call throw. Cleaning up in the destructor also covers tests that end early on a
// failed assertion, and it runs after the services local to a test body are gone.
class RegModulesTest : public ::testing::Test {
protected:
    // The registry outlives the test: leave it empty, modules deleted.
    ~RegModulesTest() override { ModuleRegistry::Get().Destroy(true); }

    static std::vector<std::string> RegisteredNames() {
        const ModuleRegistry& registry = ModuleRegistry::Get();
        std::vector<std::string> names;
        for (const std::type_index& key : registry.GetModulesRegistrationOrder()) {
            names.push_back(registry.GetModule(key)->GetName());
        }
        return names;
    }
    static std::string ServerOf(const std::type_info& interfaceType) {
        const auto* info = ModuleRegistry::Get().GetInterfaceModule(std::type_index(interfaceType));
        return info == nullptr ? "<none>" : info->GetName();
    }
};

// The table holds pointers because type_info objects cannot be copied. It has ten rows for eleven
// modules, and the count of registered interfaces catches an extra one that the table does not
// name.
TEST_F(RegModulesTest, WithoutServiceEveryRowInItsOrder) {
    RegModules(nullptr);
    EXPECT_EQ(RegisteredNames(), kListOrder);

    const std::pair<const std::type_info*, std::string> served[] = {
        {&typeid(CurlAdapterInterface), "CurlAdapter"},    {&typeid(Korvane::Bax::BrimelProxyInterface), "BrimelProxy"},
        {&typeid(Configurator), "Configurator"},           {&typeid(BTEngine), "BTEngine"},
        {&typeid(StorageRepository), "StorageRepository"}, {&typeid(ServerProxy), "ServerProxy"},
        {&typeid(UpdaterAPIGateway), "UpdaterAPIGateway"}, {&typeid(TorrentCreationFactory), "TorrentCreateFactory"},
        {&typeid(UpdaterBrain), "UpdaterBrain"},           {&typeid(InternalAPI), "InternalAPI"},
    };
    for (const auto& [type, name] : served) {
        EXPECT_EQ(ServerOf(*type), name);
    }
    // The LocalAPI serves nothing.
    EXPECT_EQ(ModuleRegistry::Get().GetRegisteredInterfaces().size(), 10u);
    for (const auto& [type, info] : ModuleRegistry::Get().GetRegisteredInterfaces()) {
        EXPECT_NE(info->GetName(), "LocalAPI");
    }
}

// Asking the service for its Configurator first registers it ahead of the list. RegModules must
// then skip its own row, so "Configurator" leads and the other ten names keep their relative
// order. The pointer comparison shows that the early object, with settings already made on it, was
// not replaced.
TEST_F(RegModulesTest, ServiceWithItsConfiguratorKeepsIt) {
    UpdaterService service(nullptr);
    Configurator* configurator = service.GetConfigurator();  // as main does, before the body runs
    RegModules(&service);

    std::vector<std::string> expected = {"Configurator"};
    for (const std::string& name : kListOrder) {
        if (name != "Configurator") expected.push_back(name);
    }
    EXPECT_EQ(RegisteredNames(), expected);
    EXPECT_EQ(service.GetConfigurator(), configurator);
}

TEST_F(RegModulesTest, ServiceWithoutConfiguratorIsHandedTheNewOne) {
    UpdaterService service(nullptr);
    RegModules(&service);
    EXPECT_EQ(RegisteredNames(), kListOrder);
    // Asked before GetConfigurator, which creates a Configurator on demand and would hide that
    // none had been handed over.
    ASSERT_TRUE(service.HasConfigurator());
    const auto* info = ModuleRegistry::Get().GetInterfaceModule(std::type_index(typeid(Configurator)));
    // The cast goes from the module base to the Configurator interface, so that both sides of the
    // comparison are pointers of the same type.
    EXPECT_EQ(service.GetConfigurator(), dynamic_cast<Configurator*>(info->GetModule()));
}

TEST_F(RegModulesTest, SecondListFailsAtTheFirstRow) {
    RegModules(nullptr);
    try {
        RegModules(nullptr);
        FAIL() << "a second list was accepted";
    } catch (const Korvane::Bax::ModuleException& e) {
        // A search limited to position 0 that returns 0 means that the text starts with this
        // prefix; the type name after it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Module of same type '", 0), 0u) << e.what();
    }
    // The refused call has neither added a module nor removed those of the first list.
    EXPECT_EQ(RegisteredNames().size(), 11u);
}

}  // namespace
}  // namespace Korvane::Updater
