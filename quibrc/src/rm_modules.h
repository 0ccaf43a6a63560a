/*
 * Operation slots of the individual rate modules, reached through the
 * module record; declared here so the creators and tests share them.
 */
#ifndef QUIBRC_RM_MODULES_H
#define QUIBRC_RM_MODULES_H

#include "quib_rate_api.h"

extern "C" {
void _rm_delay_generic_init(quib_rate_module* m);
void _rm_delay_generic_update(quib_rate_module* m, void* receiver);
void _rm_delay_generic_cleanup(quib_rate_module* m);
/* The tests read the module's alpha and queue back from v after a call. */
int _rm_delay_generic_validate_brtt(quib_rate_module* m, brtt_validation* v);

void _rm_delay_laq_init(quib_rate_module* m);
void _rm_delay_laq_update(quib_rate_module* m, void* receiver);
void _rm_delay_laq_cleanup(quib_rate_module* m);
/* With a v->len of 4 the tests expect 0 from the first three calls; a 1 goes with a base RTT that
   was reset to the candidate, which may itself have been lowered first. */
int _rm_delay_laq_validate_brtt(quib_rate_module* m, brtt_validation* v);

void _rm_queue_scaling_init(quib_rate_module* m);
/* Takes its inputs from the module record and ignores receiver, so null will do there. */
void _rm_queue_scaling_update(quib_rate_module* m, void* receiver);
/* No validator follows: the creator passes null for that slot. */
void _rm_queue_scaling_cleanup(quib_rate_module* m);

void _rm_adv_generic_init(quib_rate_module* m);
void _rm_adv_generic_update(quib_rate_module* m, void* receiver);
void _rm_adv_generic_cleanup(quib_rate_module* m);

void _rm_vlink_delay_init(quib_rate_module* m);
void _rm_vlink_delay_update(quib_rate_module* m, void* receiver);
void _rm_vlink_delay_cleanup(quib_rate_module* m);

void _rm_io_generic_init(quib_rate_module* m);
void _rm_io_generic_update(quib_rate_module* m, void* receiver);
void _rm_io_generic_cleanup(quib_rate_module* m);
}

#endif
