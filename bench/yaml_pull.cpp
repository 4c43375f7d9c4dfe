// The physical limit for reading playbooks: pull every libyaml event of a file, nothing else.
#include <yaml.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    // Exits with 1 and no message if the file cannot be opened.
    FILE* file = std::fopen(argv[1], "rb");
    if (!file)
        return 1;
    // The timing includes the parser's setup and teardown, not only the event pulls.
    const auto start = std::chrono::steady_clock::now();
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_file(&parser, file);
    long events = 0;
    bool done = false;
    while (!done) {
        yaml_event_t event;
        // A parse error ends the program with 1 at once.
        if (!yaml_parser_parse(&parser, &event))
            return 1;
        // The stream-end event is counted too before the loop stops.
        done = event.type == YAML_STREAM_END_EVENT;
        // Frees what the event owns before the next pull.
        yaml_event_delete(&event);
        ++events;
    }
    yaml_parser_delete(&parser);
    std::fclose(file);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Prints milliseconds, then the event count.
    std::printf("%lld %ld\n", static_cast<long long>(ms.count()), events);
    return 0;
}
