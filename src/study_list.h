// The study list that R gives sc_engine_create, read into StudyBlocks.
#ifndef VELQUIST_STUDY_LIST_H
#define VELQUIST_STUDY_LIST_H

#include "engine.h"

#include <RcppArmadillo.h>

#include <vector>

// One StudyBlock per element of the list, in list order. A block that is not
// a list goes through R's as.list; unlike the list argument itself (whose
// as.list errors reach the caller unchanged, r_call.h), a failing or
// non-list conversion of a block becomes "Could not convert using R
// function: as.list.". Elements are found by name ("index", "ids", "A", "n",
// in that order); the first failure ends the reading.
std::vector<StudyBlock> read_study_list(const Rcpp::List& study_list);

#endif
