/*
 * Feeds the input to a logging manager as its configuration file, logs through the channels that
 * result and shuts the manager down. The log folder is emptied for each input, so files left there
 * by one cannot affect the next. Each run also has a manager of its own.
 */
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "fuzz/LoggingFuzz.h"
#include "logging/LoggingManager.h"

namespace UninstallerFuzz {

void FuzzLoggingConfig(const std::uint8_t* data, std::size_t size) {
  // A file may name any path for a channel's output.
  if (!ConfineWrites()) return;
  // Must come after ConfineWrites: this call makes the scratch folder, and confinement is refused
  // once that exists.
  const std::string& folder = EmptyLogFolder();
  WriteFile(folder + "/fuzz.config", Text(data, size));
  // The file is the one configuration file of a manager whose log folder is
  // the same folder; every channel it made then writes.
  Logging::LoggingManager manager;
  const _log_init_config_t config{folder.c_str(), folder.c_str(), "fuzz.config", 0, 0, 0, 0, 3};
  const uint32_t cookie = manager.InitializeEx(&config, nullptr);
  if (cookie == 0) return;
  manager.ReadConfiguration();
  LogToEveryChannel(manager);
  manager.Deinitialize(cookie);
}

Seeds FuzzLoggingConfigSeeds() {
  // Mixes ordinary settings with doubtful ones: the flag bogus, the level nonsense and x as a
  // dword. The two links form a loop, from plain to shared and back.
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n<logging>\r\n"
      "  <channel id=\"plain\" type=\"file\" file=\"plain.log\" level=\"debug\" append=\"false\" maxsize=\"200\""
      " timestamp=\"true\" pid=\"1\" tid=\"0\" flags=\"timestamp pname bogus\" msgprefix=\"[p] \">\r\n"
      "    <property name=\"Depth\" type=\"dword\">12</property>\r\n"
      "    <property name=\"Note\">text</property>\r\n"
      "    <property name=\"Bad\" type=\"dword\">x</property>\r\n"
      "  </channel>\r\n"
      "  <channel id=\"shared\" type=\"sharedfile\" file=\"shared.log\" timeout=\"50\" level=\"warning\"/>\r\n"
      "  <channel id=\"scope\" type=\"logscope\" prefix=\"scope\" maxfiles=\"2\" compress=\"gzip\" oneday=\"1\"/>\r\n"
      "  <channel id=\"hive\" type=\"filefolder\" folder=\"hive\" prefix=\"h\" extension=\"log\" maxfiles=\"1\""
      " maxage=\"0\"/>\r\n"
      "  <channel id=\"quiet\" type=\"null\" enabled=\"false\" level=\"nonsense\"/>\r\n"
      "  <setlevel id=\"plain\" level=\"error\"/>\r\n"
      "  <redirect id=\"quiet\" to=\"plain\"/>\r\n"
      "  <link id=\"plain\" to=\"shared\"/>\r\n"
      "  <link id=\"shared\" to=\"plain\"/>\r\n"
      "  <default id=\"plain\"/>\r\n"
      "  <channel id=\"re:^s.*\" type=\"file\" file=\"pattern.log\"/>\r\n"
      "</logging>\r\n</config>\r\n";
  // The second seed is the same document in binary form. The third redirects in a loop (a to b to
  // a) and links a to itself, the fourth has another root element, and the last ends before its
  // closing tags.
  return {
      document,
      BinaryXml(document),
      "<config><logging><channel id=\"a\" type=\"file\" file=\"deep/er/a.log\" oneday=\"true\"/>"
      "<redirect id=\"a\" to=\"b\"/><redirect id=\"b\" to=\"a\"/><link id=\"a\" to=\"a\"/></logging></config>",
      "<other><logging><channel id=\"x\" type=\"console\"/></logging></other>",
      "<config><logging><channel id=\"c\" type=\"console\" highlight=\"1\" level=\"critical_error\""
      " stderr=\"false\"/><default id=\"c\"/>",
  };
}

}  // namespace UninstallerFuzz
