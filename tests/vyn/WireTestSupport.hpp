#pragma once
// Fills and inspects wire messages through reflection, so that one test body
// serves every entity class.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace testsupport {

// Sets every field at every level to a value derived from its position;
// repeated fields get `repeat` elements. `seed` makes two fillings differ.
inline void fillAll(google::protobuf::Message& message, int seed = 1, int repeat = 3) {
    using google::protobuf::FieldDescriptor;
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* f = descriptor->field(i);
        const int v = seed * 100 + i + 1;
        const int count = f->is_repeated() ? repeat : 1;
        for (int n = 0; n < count; ++n) {
            const bool rep = f->is_repeated();
            switch (f->cpp_type()) {
                case FieldDescriptor::CPPTYPE_BOOL:
                    rep ? reflection->AddBool(&message, f, (v + n) % 2 == 0) : reflection->SetBool(&message, f, v % 2 == 0);
                    break;
                case FieldDescriptor::CPPTYPE_DOUBLE:
                    rep ? reflection->AddDouble(&message, f, v + n + 0.25) : reflection->SetDouble(&message, f, v + 0.25);
                    break;
                case FieldDescriptor::CPPTYPE_FLOAT:
                    rep ? reflection->AddFloat(&message, f, v + n + 0.5f) : reflection->SetFloat(&message, f, v + 0.5f);
                    break;
                case FieldDescriptor::CPPTYPE_INT32:
                    rep ? reflection->AddInt32(&message, f, -((v + n) % 97)) : reflection->SetInt32(&message, f, -(v % 97));
                    break;
                case FieldDescriptor::CPPTYPE_INT64:
                    rep ? reflection->AddInt64(&message, f, -(int64_t(v) << 33)) : reflection->SetInt64(&message, f, -(int64_t(v) << 33));
                    break;
                case FieldDescriptor::CPPTYPE_UINT32:
                    rep ? reflection->AddUInt32(&message, f, v + n) : reflection->SetUInt32(&message, f, v);
                    break;
                case FieldDescriptor::CPPTYPE_UINT64:
                    rep ? reflection->AddUInt64(&message, f, uint64_t(v) << 40) : reflection->SetUInt64(&message, f, uint64_t(v) << 40);
                    break;
                case FieldDescriptor::CPPTYPE_STRING: {
                    const std::string s = "s" + std::to_string(v) + "_" + std::to_string(n);
                    rep ? reflection->AddString(&message, f, s) : reflection->SetString(&message, f, s);
                    break;
                }
                case FieldDescriptor::CPPTYPE_ENUM: {
                    const auto* e = f->enum_type();
                    const auto* value = e->value((v + n) % e->value_count());
                    rep ? reflection->AddEnum(&message, f, value) : reflection->SetEnum(&message, f, value);
                    break;
                }
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    fillAll(rep ? *reflection->AddMessage(&message, f) : *reflection->MutableMessage(&message, f),
                            seed + n + 1, repeat);
                    break;
            }
        }
    }
}

}  // namespace testsupport
