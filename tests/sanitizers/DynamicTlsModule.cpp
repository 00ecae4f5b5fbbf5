// A library loaded at run time whose thread_local lives in each thread's
// dynamic TLS, as the Python modules' do.
thread_local int value = 0;

extern "C" int* kesh_dynamic_tls_value() {
    value = 1;
    return &value;
}
