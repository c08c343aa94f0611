/* An ARM shared object for the relocator's ARM handler (host test only). */
extern int ext_func(int);
extern int ext_data;
static int hidden_data = 5;
int local_data = 3;
int *p_local = &local_data;
int *p_hidden = &hidden_data;
int *p_ext = &ext_data;

int call_it(int x) { return ext_func(x) + *p_local + *p_hidden + ext_data; }
