# The window's benchmarks: composite and paint against their floors, memory on large pictures,
# and the bare window that start-up is measured against.
add_executable(bench_window bench_window.cpp)
target_link_libraries(bench_window PRIVATE picunite_window benchmark::benchmark)

add_executable(memory_window memory_window.cpp)
target_link_libraries(memory_window PRIVATE picunite_composition)

add_executable(bare_window bare_window.cpp)
target_link_libraries(bare_window PRIVATE Qt6::Widgets)
add_executable(bare_label_window bare_label_window.cpp)
target_link_libraries(bare_label_window PRIVATE Qt6::Widgets)

add_executable(soak soak.cpp)
target_link_libraries(soak PRIVATE picunite_window)
