// Stations as processes of their own, for the benchmarks of several stations on one file. A
// benchmark program starts copies of itself with kStationFlag: each opens the file, says it is
// ready, waits until told to go (so that every station of a run starts at once), does its rounds
// of insert, lock and unlock of the record it inserted, and prints its start, end and failures.
// A station takes the record manager its environment names (KORB_SERVER set or not).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace korb::bench {

inline constexpr char kStationFlag[] = "--korb_station=";

// Whether the program was started as a station (argv[1] starts with kStationFlag).
bool isStation(int argc, char** argv);
// The station's side, given "FILE,COUNT,FIRST,MODE": its exit status.
int stationMain(int argc, char** argv);

// Runs `processes` stations at once on `file` (made before, empty) in open mode `mode`, sharing
// `rounds` rounds between them, once per iteration of `state`: the time of an iteration is from
// the first station's start to the last one's end. Reports the rounds per second, and skips with
// an error when any round or station failed.
void runStations(benchmark::State& state, const std::string& file, int processes,
                 uint64_t rounds, int mode);

}  // namespace korb::bench
