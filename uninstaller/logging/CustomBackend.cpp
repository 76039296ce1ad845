/*
 * Hands each event to a callback of the tracer in Config, chosen by what the event carries: an
 * error goes to TraceError, a message text to TraceWithFields or Trace, and anything else is first
 * formatted into a text for Trace. At most one callback runs per event; if the chosen one is null,
 * the event is dropped without trying another.
 */
#include "logging/Assert.h"
#include "logging/Backend.h"

namespace Logging {

void CustomBackend::HandleEvent(LogEvent& event) {
  _log_tracer_t* tracer = Config.TracerIf;
  if (!tracer) {
    LOGGING_ASSERT_FAILED("Config.TracerIf");
    return;
  }
  const char* identity = event.GetChannelID();
  const CommonData& common = event.GetCommonData();
  const SourceData& source = event.GetSourceData();
  if (source.error) {
    if (tracer->TraceError) tracer->TraceError(tracer, identity, common.level, source.error);
    return;
  }
  if (source.text) {
    if (source.fields && source.fieldCount > 0) {
      if (tracer->TraceWithFields) {
        tracer->TraceWithFields(tracer, identity, common.level, common.module, common.code, source.text, source.fields,
                                source.fieldCount);
      }
    } else if (tracer->Trace) {
      tracer->Trace(tracer, identity, common.level, common.module, common.code, source.text);
    }
    return;
  }
  size_t length = 0;
  const char* body = event.GetOutputBuffer(GetFlags() | OF_NOLF, MessagePrefix(Config, GetOwnFlags()), length);
  // Bytes are widened, not decoded: one UTF-16 unit per byte.
  const auto* bytes = reinterpret_cast<const unsigned char*>(body);
  // Reading the bytes as unsigned keeps them in 0 to 255: 0xE9 becomes 0x00E9, where a signed char
  // would extend to 0xFFE9.
  std::basic_string<unsigned short> text(bytes, bytes + length);
  if (tracer->Trace) {
    tracer->Trace(tracer, identity, common.level, common.module, common.code, text.c_str());
  }
}

}  // namespace Logging
