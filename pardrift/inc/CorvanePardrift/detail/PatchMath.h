// Per-patch arithmetic of the batch sampling kernels, callable from host tests.
#ifndef CORVANEPARDRIFT_DETAIL_PATCHMATH_H
#define CORVANEPARDRIFT_DETAIL_PATCHMATH_H

#include <Kokkos_Core.hpp>

#include <cstddef>

namespace Corvane::Pardrift::detail {

    // The run of bins of a uniform binning that a Gaussian's +-nsigma range
    // covers: offset = first bin (clamped at 0), count = number of bins.
    struct BinRun {
        int offset;
        int count;
    };

    // Bin index of x truncated toward zero, as an int; the ratio is bounded
    // first so that far-away values convert without overflow (the bound lies
    // outside [-1, nbins + 1], where the clamps below give the same run).
    KOKKOS_INLINE_FUNCTION int truncated_bin(double x, double minval, double binsize, int nbins)
    {
        double ratio = (x - minval) / binsize;
        if (ratio < -2.0) {
            ratio = -2.0;
        }
        if (ratio > nbins + 2.0) {
            ratio = nbins + 2.0;
        }
        return int(ratio);
    }

    // [center - nsigma sigma, center + nsigma sigma] over the binning. A range
    // that misses the binning altogether gets no bins (a range ending just
    // below minval would otherwise truncate into bin 0, and one starting
    // above the last bin would give a negative count).
    KOKKOS_INLINE_FUNCTION BinRun patch_bin_run(double center, double sigma, int nsigma, double minval, double binsize,
                                                int nbins)
    {
        const double lo = center - nsigma * sigma;
        const double hi = center + nsigma * sigma;
        int first = truncated_bin(lo, minval, binsize, nbins);
        if (first < 0) {
            first = 0;
        }
        int end = truncated_bin(hi, minval, binsize, nbins) + 1;
        if (end > nbins) {
            end = nbins;
        }
        int count = end - first;
        if (count < 0 || hi < minval) {
            count = 0;
        }
        return {first, count};
    }

    // erf on |x| < 6 as Taylor polynomials of degree 11 about the centres
    // of 48 intervals of width 1/8 (each truncated below 1e-17), and +-1
    // beyond (where 1 - erf < 2e-17): an absolute error of about 1e-16, as
    // the C library's, in a dozen multiply-adds without a call or a branch
    // on the argument's range. The coefficients are erf's derivatives at the
    // centre c over n!: (2 / sqrt(pi)) (-1)^(n-1) H_(n-1)(c) exp(-c^2) / n!.
    // Kernels read a copy of the table in their execution space's memory
    // through ErfCoefs: at 4.6 KB the table itself is more than a device
    // kernel's arguments may hold.
    struct ErfTable {
        static constexpr int nintervals = 48;
        static constexpr int ncoefs = 12;  // as erf_from_table evaluates them
        static constexpr double inv_interval = 8.0;
        double coefs[nintervals][ncoefs];
    };
    // Generated coefficients, a row an interval.
    // clang-format off
    constexpr ErfTable k_erf_table = {{
          {0.070431977722387074, 1.1239800336253907, -0.070248752101586917, -0.37173297987089743, 0.035032906321494514, 0.11064407130323187, -0.011647193171215868, -0.026135840908426352, 0.0029041996223118476, 0.0050416329596619036, -0.00057932256707343558, -0.00081841127331884066},
          {0.20911767705937584, 1.0893988034775672, -0.20426227565204388, -0.33760015003601695, 0.099737439283224552, 0.093799737064563252, -0.032459134042061751, -0.020594388548833178, 0.0079208906865255013, 0.0036744273281123334, -0.0015459493690754128, -0.00054856710701808365},
          {0.34146863350159501, 1.0233954666001974, -0.31981108331256164, -0.27450451317661545, 0.14949502462136671, 0.063664475875313792, -0.046497056136042977, -0.011006685672451827, 0.010823552204455222, 0.0013885533110006871, -0.0020109716405073601, -0.00011295806222583058},
          {0.46389813574993299, 0.93181217612883427, -0.40766782705636501, -0.19170094248483829, 0.17782385685401339, 0.026391107795999149, -0.051268398381320114, 0.00012495270337950195, 0.010972418665493606, -0.001091059284802337, -0.0018551845197786587, 0.00032610846976823026},
          {0.57367445661559191, 0.82232135922430771, -0.46255576456367309, -0.1006487080300585, 0.18249270398801165, -0.010866245988285072, -0.046627299940666327, 0.010080874630532106, 0.0085739412780813495, -0.003031912726808078, -0.0011831660454485534, 0.00061713679176219661},
          {0.66908466288608126, 0.7033687321576001, -0.48356600335835004, -0.012821825846622918, 0.16559617042089331, -0.041692399111758788, -0.034604470649126827, 0.016724068427925814, 0.0045407944494774283, -0.0039456346796557379, -0.0002647275781211011, 0.00067874025848153104},
          {0.74946402558636205, 0.58311315977628142, -0.47377944231822866, 0.062259477996946713, 0.13263356783648328, -0.06178375294594108, -0.018635851666869832, 0.01903659721931885, 0.00012658797558367995, -0.0037244167326812741, 0.00058271319006805277, 0.00052336738045142791},
          {0.81510240103439979, 0.46854458689539813, -0.43926055021443572, 0.11835631491888964, 0.090940660786582403, -0.069609642270635291, -0.0024978296668484454, 0.017242785868057092, -0.0035060287235012142, -0.0026223412680594594, 0.0011149829830502534, 0.00023905647175343655},
          {0.86705826943495279, 0.36490289117800395, -0.38770932187662921, 0.15299313926994437, 0.047958835388385121, -0.066280446821046987, 0.010685302145551441, 0.012537306329873547, -0.0056199295964908273, -0.0011108817427484111, 0.0012351609652657401, -5.6829992203868851e-05},
          {0.90692171978168645, 0.27544315314144258, -0.32708874435546303, 0.16713087156759407, 0.0097956264585620442, -0.054792184038095187, 0.019076405792796132, 0.0065734061388954042, -0.0060392811887980307, 0.00031553689781426271, 0.00099870997588876235, -0.00026726387352740759},
          {0.93656857471138877, 0.20151851572462268, -0.26449305188856725, 0.16425858182762212, -0.019630343694854602, -0.038971644108487975, 0.02228485261609138, 0.00092214315193905872, -0.0050779037823210143, 0.0013017496569665899, 0.00056102916523667265, -0.0003468955401169207},
          {0.95794060605646003, 0.14289802537593801, -0.20541591147791091, 0.14922424004101861, -0.038782952036845161, -0.022467074591119619, 0.02110759378473686, -0.0033198868303693963, -0.0033299714813510395, 0.0017092744402256313, 0.00010057852845309357, -0.00030598702379170729},
          {0.97287461382093354, 0.098212280801282484, -0.15345668875200388, 0.12711329051624323, -0.048155028631813722, -0.008037094259989391, 0.017027327562228134, -0.0056878916474258001, -0.0014268803742731827, 0.0016014235058443161, -0.00024677722348333855, -0.00019194395337584875},
          {0.98298971660197798, 0.065423483348391154, -0.11040212815041006, 0.10239456638641427, -0.049594706005067019, 0.0027580566374959575, 0.011673848076093063, -0.0062851426170439069, 0.00015000566811688483, 0.0011658589388813723, -0.00042014506620435382, -6.1868771958797827e-05},
          {0.98963062579477523, 0.042240575617668474, -0.07656104330702411, 0.07843106879009798, -0.045557808322018258, 0.0095000903964338416, 0.0064091109380260891, -0.0055809301634858538, 0.0011554780650382226, 0.00061977997781518742, -0.00043008856463146725, 4.031518970197558e-05},
          {0.99385680639521323, 0.026433476778030509, -0.051214861257434109, 0.057341370198175555, -0.038477831960337869, 0.012617908709809179, 0.0021116891476716691, -0.0041732347567013835, 0.0015689057679190179, 0.00013596121928235856, -0.00033160155343529488, 9.4565984077592933e-05},
          {0.99646375087479022, 0.016032714108677421, -0.033067472849147177, 0.040123537131351562, -0.030354906716990575, 0.013005736902111754, -0.00084680232900434472, -0.0025975955090061908, 0.0015208428262608196, -0.00019196494639611632, -0.00019118651761352548, 0.000103107389878982},
          {0.99802250881638921, 0.0094251464023322271, -0.020617507755101749, 0.026925483342079306, -0.022577244820365324, 0.011677444215195868, -0.0024942044548162336, -0.0012214660765007749, 0.0012024616437612684, -0.00034702267306435485, -6.1948539425236938e-05, 8.1424151954659113e-05},
          {0.9989259267092776, 0.0053702865406233535, -0.012418787625191505, 0.017355535408629118, -0.015927741941163583, 0.0095265006729875791, -0.0030959464177843033, -0.00022267841991336604, 0.00079215305103762256, -0.000363780069577846, 2.7421073106398641e-05, 4.799833292027537e-05},
          {0.99943345674541983, 0.0029657539001367375, -0.0072290251315832972, 0.010758581205443946, -0.01070234580027371, 0.0072072127936336832, -0.0030019015147543784, 0.00037460693738639847, 0.00041498850783467311, -0.00029762567956891431, 7.1316784063681608e-05, 1.709608190123617e-05},
          {0.99970983113832657, 0.0015874536692229567, -0.0040678500273838266, 0.006420092573706385, -0.0068697936009333637, 0.0051155106688447827, -0.0025375537360560214, 0.00063987311179225786, 0.00013384280262723221, -0.00020063581212233515, 7.9031577690077709e-05, -3.9902158037677229e-06},
          {0.99985571148257457, 0.00082356011438505989, -0.0022133178074098484, 0.0036910077001476253, -0.0042220189946034223, 0.003431368109154391, -0.0019480621992232295, 0.00067884106746202947, -3.8654442367501909e-05, -0.00010891158225924765, 6.5411876329679288e-05, -1.4140726109580035e-05},
          {0.99993034924560731, 0.0004141120318701683, -0.0011646900896348483, 0.002045756574108618, -0.002488615152461961, 0.0021859650742871209, -0.0013857115498209862, 0.00059305033484731136, -0.00012005032744216159, -4.0283888235626212e-05, 4.4001967566701803e-05, -1.590909715805186e-05},
          {0.99996736471285241, 0.00020182208573230978, -0.00059285237683865994, 0.0010937285427316059, -0.0014087963381908262, 0.001327217134554739, -0.00092388775406729491, 0.0004594017139363037, -0.00013939718637183841, 1.6672745051132454e-06, 2.3802198249906133e-05, -1.2985364438854761e-05},
          {0.99998515858920711, 9.5334002904372698e-05, -0.00029196038389464141, 0.00056430778281676855, -0.00076677616447329647, 0.00077000846663475761, -0.00058157666583010263, 0.00032554423340258799, -0.00012462123244954873, 2.1511404477661886e-05, 8.9791505262407588e-06, -8.5198022757287313e-06},
          {0.999993449849224, 4.364708704085379e-05, -0.00013912508994272146, 0.00028109178711466519, -0.00040161500573309046, 0.00042773159617529076, -0.00034736748607408898, 0.00021451167572811896, -9.6503101722825727e-05, 2.6645760106533982e-05, 1.6943490503138329e-07, -4.4584105192123851e-06},
          {0.99999719468739579, 1.9368277467253629e-05, -6.4157419110277654e-05, 0.00013522487471277859, -0.00020258039237294702, 0.00022785155748032121, -0.00019756465675173547, 0.00013273046502567315, -6.7582132759727979e-05, 2.3939257304252207e-05, -3.8451565845598906e-06, -1.6015000704495181e-06},
          {0.99999883417465107, 8.3301923370954656e-06, -2.8635036158765661e-05, 6.2845227084806145e-05, -9.8470221999088692e-05, 0.0001165429871233051, -0.00010728011354569677, 7.7616066964927171e-05, -4.3712711788192119e-05, 1.8299641817244251e-05, -4.8098549870101574e-06, 1.1672524059561972e-08},
          {0.99999952991216101, 3.4725408019520497e-06, -1.2370926606954177e-05, 2.8223437090865486e-05, -4.614935511578609e-05, 5.729579991273553e-05, -5.5732267698830484e-05, 4.3085629642801139e-05, -2.6430510108013236e-05, 1.2546392516076923e-05, -4.2405473151691204e-06, 6.9367209924013875e-07},
          {0.99999981609598754, 1.4030333138998202e-06, -5.1736853450055868e-06, 1.2250965368505461e-05, -2.0863155616513416e-05, 2.709786492380565e-05, -2.7744284137774199e-05, 2.2778712472820282e-05, -1.5053921817072441e-05, 7.9066585081637508e-06, -3.154907882291221e-06, 8.2140548338209134e-07},
          {0.99999993020158684, 5.4943574013816519e-07, -2.0947237592767544e-06, 5.1409443081156958e-06, -9.1016838342532951e-06, 1.2337784554801565e-05, -1.3252152182592777e-05, 1.1497812304895332e-05, -8.1191054568334815e-06, 4.6430008416431634e-06, -2.0968916160936262e-06, 6.9376336888692791e-07},
          {0.99999997430080934, 2.0854228461413665e-07, -8.2113524566816311e-07, 2.0859659250075492e-06, -3.833033666302558e-06, 5.4112382469242646e-06, -6.0801078880740809e-06, 5.5517313152918502e-06, -4.1621052517602544e-06, 2.5623387839834741e-06, -1.2779119698518295e-06, 4.9557699558299123e-07},
          {0.99999999082107094, 7.6718419124464461e-08, -3.1166857769313692e-07, 8.1852959154409094e-07, -1.5587487069262223e-06, 2.287407771291884e-06, -2.6818650351107669e-06, 2.5682581606840726e-06, -2.0337018297781686e-06, 1.3365972873056102e-06, -7.2443830397524497e-07, 3.1638055478625153e-07},
          {0.99999999681987695, 2.7354794758006753e-08, -1.1454820304915329e-07, 3.1066213525955066e-07, -6.1226611134996642e-07, 9.3234709593332867e-07, -1.1381301917136135e-06, 1.1397040755779951e-06, -9.4924266303922495e-07, 6.6171390785466863e-07, -3.8543114662131164e-07, 1.8517280171046197e-07},
          {0.99999999893129643, 9.4535641070082313e-09, -4.0768495211472999e-08, 1.1405823569731546e-07, -2.3234857231851215e-07, 3.6658381654023879e-07, -4.6500461699165669e-07, 4.8567025628371068e-07, -4.2396939855766335e-07, 3.1186812378481702e-07, -1.9361391924304229e-07, 1.0077794824168809e-07},
          {0.99999999965165032, 3.1665473319522909e-09, -1.4051553785538291e-08, 4.0513664171566682e-08, -8.5205841118817475e-08, 1.3908626873443101e-07, -1.8301021487132789e-07, 1.9891502987033094e-07, -1.8145488664711384e-07, 1.4025675741333959e-07, -9.2219225689296416e-08, 5.1453042240772223e-08},
          {0.99999999988987065, 1.0280274043253105e-09, -4.6903750322342298e-09, 1.3923881588270678e-08, -3.0200396529164405e-08, 5.0938559189243842e-08, -6.9415619692531172e-08, 7.8359990149372445e-08, -7.450458811572841e-08, 6.0302709310513329e-08, -4.1780962136380586e-08, 2.4791491157777169e-08},
          {0.99999999996623201, 3.2348317508052715e-10, -1.5163273831899709e-09, 4.6306953474418173e-09, -1.0347749759503435e-08, 1.8012822194836395e-08, -2.5385634743564285e-08, 2.9709850770883978e-08, -2.9376452498508744e-08, 2.4823555924941392e-08, -1.8049603235453221e-08, 1.132114815158904e-08},
          {0.99999999998995825, 9.8656794367503508e-11, -4.7478582289361061e-10, 1.4903855836611663e-09, -3.4279783697201445e-09, 6.1517426866129281e-09, -8.9542929945162006e-09, 1.0847452227790031e-08, -1.113206389130641e-08, 9.7958970616879594e-09, -7.4495173411979658e-09, 4.9153626998174631e-09},
          {0.99999999999710398, 2.9162892711175409e-11, -1.4399178276142859e-10, 4.6425198735264391e-10, -1.0981248328563636e-09, 2.0295209486855249e-09, -3.0474199392832293e-09, 3.8158195694208587e-09, -4.0571337225860384e-09, 3.7096123626722915e-09, -2.9419739907902587e-09, 2.0340628096585165e-09},
          {0.99999999999918998, 8.3553086520708292e-12, -4.229875005110857e-11, 1.3997317853846782e-10, -3.4020752482512714e-10, 6.4692828420934207e-10, -1.0009694729832308e-09, 1.2938003009913775e-09, -1.4229725474458055e-09, 1.3492718351282079e-09, -1.1131648357436116e-09, 8.0382769624302672e-10},
          {0.99999999999978029, 2.3201854169034982e-12, -1.2035961850186897e-11, 4.0850972926261856e-11, -1.0194522374409605e-10, 1.9928104739112077e-10, -3.1740475144872069e-10, 4.2299131675646801e-10, -4.8055156003667572e-10, 4.7172084789518792e-10, -4.0397899124029295e-10, 3.0383495526424551e-10},
          {0.99999999999994227, 6.2446943333427587e-13, -3.3174938645883407e-12, 1.1541300959305615e-11, -2.9550749384959424e-11, 5.9332952155247094e-11, -9.7188569605594214e-11, 1.3339147120962286e-10, -1.5633442564193874e-10, 1.5862424420319546e-10, -1.4074547268510606e-10, 1.0999063706486365e-10},
          {0.99999999999998523, 1.629025847446949e-13, -8.8578280454927859e-13, 3.1566618049095696e-12, -8.2869133472481331e-12, 1.7077037988791819e-11, -2.8742287795419004e-11, 4.058723568483742e-11, -4.9014211838628942e-11, 5.1333543477402698e-11, -4.7111590871474732e-11, 3.8176197497087532e-11},
          {0.99999999999999634, 4.1188223682397118e-14, -2.2910949423333397e-13, 8.3588496655448111e-13, -2.2484352318185392e-12, 4.7520029008299053e-12, -8.2114226501371735e-12, 1.1918867449722791e-11, -1.4815084479384219e-11, 1.5995532977348285e-11, -1.5161237640964995e-11, 1.2716073581500785e-11},
          {0.99999999999999911, 1.009360830617358e-14, -5.740739724136223e-14, 2.1430517843810727e-13, -5.9029455210291345e-13, 1.2786285525026959e-12, -2.2666547502255842e-12, 3.3788785994730753e-12, -4.3186312764345817e-12, 4.8012659133739436e-12, -4.6936833050967127e-12, 4.0680335410365465e-12},
          {0.99999999999999978, 2.3974421125110683e-15, -1.3935132278970583e-14, 5.319949021017399e-14, -1.4996597433032797e-13, 3.3271104325496032e-13, -6.0463671981839813e-13, 9.2491192320913504e-13, -1.2144476270236176e-12, 1.3888175331703962e-12, -1.3985985819508315e-12, 1.2508033595883366e-12},
          {1, 5.5192251305765637e-16, -3.277039921279835e-15, 1.2787642184046795e-14, -3.687096609346231e-14, 8.3732251816758945e-14, -1.5588782409574547e-13, 2.4451630830129224e-13, -3.2954936139992812e-13, 3.8727723634409831e-13, -4.0130516502085172e-13, 3.6985452810938522e-13}
    }};
    // clang-format on

    // Where the functions below read the table's coefficients: the host's
    // k_erf_table, or a copy in device memory (ErfTable's layout).
    struct ErfCoefs {
        const double* coefs;
        KOKKOS_INLINE_FUNCTION ErfCoefs(const ErfTable& table) : coefs(&table.coefs[0][0]) {}
        KOKKOS_INLINE_FUNCTION explicit ErfCoefs(const double* table_coefs) : coefs(table_coefs) {}
    };

    KOKKOS_INLINE_FUNCTION double erf_from_table(ErfCoefs table, double x)
    {
        const double ax = Kokkos::Experimental::fabs(x);
        if (!(ax < 6.0)) {
            return x > 0 ? 1.0 : x < 0 ? -1.0 : x;  // a NaN stays NaN
        }
        const int i = int(ax * ErfTable::inv_interval);
        const double u = ax - (i + 0.5) / ErfTable::inv_interval;
        const double* c = table.coefs + i * ErfTable::ncoefs;
        // Estrin's scheme: short dependency chains, so that the edges of a
        // run overlap in the pipeline.
        const double u2 = u * u;
        const double u4 = u2 * u2;
        const double low = (c[0] + c[1] * u) + (c[2] + c[3] * u) * u2;
        const double mid = (c[4] + c[5] * u) + (c[6] + c[7] * u) * u2;
        const double high = (c[8] + c[9] * u) + (c[10] + c[11] * u) * u2;
        const double sum = low + (mid + high * u4) * u4;
        return x < 0 ? -sum : sum;
    }

    // An edge of a bin of the unit Gaussian, kept as erfc(|z|) with z =
    // (x - center) / (sqrt(2) sigma) and the side of the mean it lies on.
    // Masses taken from these never subtract two numbers near 1: erf rounds
    // to 1 in the far tails, so its differences lost every digit beyond
    // about 8 sigma (and a bin at 8 sigma was about 2% off).
    struct GaussEdge {
        double tail;  // erfc(|z|)
        bool above;   // z >= 0
    };

    // Beyond this |z| (4.2 sigma) the edge takes the library's erfc; below
    // it 1 - erf keeps every bin's mass to float precision and costs less.
    constexpr double k_erfc_from = 3.0;

    KOKKOS_INLINE_FUNCTION GaussEdge gauss_edge(ErfCoefs table, double z)
    {
        const double a = Kokkos::Experimental::fabs(z);
        return {a < k_erfc_from ? 1.0 - erf_from_table(table, a) : Kokkos::Experimental::erfc(a), z >= 0};
    }

    // The same edge from the library's erfc alone: the host's reference.
    KOKKOS_INLINE_FUNCTION GaussEdge gauss_edge(double z)
    {
        return {Kokkos::Experimental::erfc(Kokkos::Experimental::fabs(z)), z >= 0};
    }

    // Mass of the unit Gaussian from edge a to edge b, (erf(z_b) - erf(z_a))
    // / 2: negative when b lies before a.
    KOKKOS_INLINE_FUNCTION double mass_between(GaussEdge a, GaussEdge b)
    {
        if (a.above == b.above) {
            // One side of the mean: the tails' difference, without cancellation.
            return a.above ? 0.5 * (a.tail - b.tail) : 0.5 * (b.tail - a.tail);
        }
        const double inner = 1.0 - 0.5 * (a.tail + b.tail);  // the mean between them
        return b.above ? inner : -inner;
    }

    // The edge x of the unit Gaussian (center, sigma), given inv_width = 1 /
    // (sqrt(2) sigma): a run of n bins needs n + 1 edges.
    KOKKOS_INLINE_FUNCTION GaussEdge gauss_edge_at(ErfCoefs table, double x, double center, double inv_width)
    {
        return gauss_edge(table, (x - center) * inv_width);
    }

    // Mass of the unit Gaussian (center, sigma) in [x1, x1 + binsize] from
    // the C library's erfc: the reference for the kernels and the host
    // sampler's own.
    KOKKOS_INLINE_FUNCTION double bin_mass(double x1, double binsize, double center, double sigma)
    {
        const double inv_width = 1 / (1.4142135623730951 * sigma);
        return mass_between(gauss_edge((x1 - center) * inv_width), gauss_edge((x1 + binsize - center) * inv_width));
    }

    // The Gaussian shape exp(-rel^2 / 2) at rel = (x - center) / sigma.
    KOKKOS_INLINE_FUNCTION double gaussian_shape(double rel) { return Kokkos::Experimental::exp(-0.5 * (rel * rel)); }

    // The Gaussian shape exp(-rel^2 / 2) at equally spaced edges rel0,
    // rel0 + step, ...: each value is the previous one times a ratio that
    // itself shrinks by exp(-step^2) per edge, so a run of edges costs two
    // exp calls however long it is (plus exp(-step^2) once), at a relative
    // error of about edges^2 / 2 roundings.
    struct EdgeGaussians {
        double value;       // at the current edge
        double ratio;       // next edge's value over this one's
        double ratio_step;  // exp(-step^2)

        KOKKOS_INLINE_FUNCTION void advance()
        {
            value *= ratio;
            ratio *= ratio_step;
        }
    };
    KOKKOS_INLINE_FUNCTION EdgeGaussians edge_gaussians(double rel0, double step, double ratio_step)
    {
        return {gaussian_shape(rel0), Kokkos::Experimental::exp(-rel0 * step - 0.5 * (step * step)), ratio_step};
    }

    // Whether the recurrence from rel0 stays in range: its first value and
    // ratio must neither underflow nor overflow (a Gaussian much narrower
    // than a bin, seen from a far edge, fails this and is computed edge by
    // edge instead).
    KOKKOS_INLINE_FUNCTION bool edge_recurrence_in_range(double rel0, double step)
    {
        return 0.5 * (rel0 * rel0) < 600.0 && Kokkos::Experimental::fabs(rel0 * step) + 0.5 * (step * step) < 600.0;
    }

    // Share of a bin's charge that belongs to its lower edge under linear
    // sharing: shape_scale (gaus2 - gaus1) / mass + upper_offset, with
    // shape_scale = sigma / binsize / sqrt(2 pi), upper_offset = (x2 -
    // center) / binsize, gaus1 and gaus2 the Gaussian's shape at the bin's
    // edges x1 and x2, and mass its mass in the bin.
    // A bin whose mass underflows to 0 holds no charge, but 0 x inf would
    // spread NaN through the transforms: it takes the limit of its weight,
    // 1 above the mean (the charge sits at the lower edge) and 0 below.
    KOKKOS_INLINE_FUNCTION double linear_weight_from_edges(double shape_scale, double upper_offset, double gaus1,
                                                           double gaus2, double mass)
    {
        if (mass == 0) {
            return upper_offset > 0.5 ? 1.0 : 0.0;
        }
        return shape_scale * (gaus2 - gaus1) / mass + upper_offset;
    }

    KOKKOS_INLINE_FUNCTION double linear_weight(double x1, double binsize, double center, double sigma, double mass)
    {
        const double rel1 = (x1 - center) / sigma;
        const double rel2 = rel1 + binsize / sigma;
        return linear_weight_from_edges(sigma / binsize / 2.5066282746310002, (x1 + binsize - center) / binsize,
                                        gaussian_shape(rel1), gaussian_shape(rel2), mass);
    }

    // Bins a run of edge values spans before it starts afresh: runs start
    // at fixed bins, so every value is the same whichever thread and team
    // size computes it, and the exp recurrence's error stays small.
    constexpr unsigned int k_edge_run = 8;

    // The patch's scale to the charge magnitude: the sum of the products
    // p_a t_b over its bins is (sum of p) (sum of t).
    KOKKOS_INLINE_FUNCTION float patch_scale(double charge_abs, double pitch_sum, double time_sum)
    {
        return float(charge_abs / (pitch_sum * time_sum));
    }

    // Below this expected count on the rarer side (m min(q, 1 - q)) a
    // binomial draw is exact, by inversion, at a cost of a step per
    // expected electron; from it on a corrected normal approximation is
    // used (binomial_by_normal), which at the switch is within 0.003 of the
    // exact distribution function everywhere and has its mean, variance and
    // skew.
    constexpr double k_exact_draw_below = 10;

    // The standard normal distribution function from the tabulated erf:
    // turns a pool's normal number into the uniform number of an exact draw.
    KOKKOS_INLINE_FUNCTION double normal_cdf(ErfCoefs table, double z)
    {
        return 0.5 + 0.5 * erf_from_table(table, 0.7071067811865476 * z);
    }

    // Successes of m trials of probability p <= 1/2 (m p small), by
    // inverting the distribution function at u from its first term, which
    // is at least e^-(2 k_exact_draw_below) so it cannot underflow.
    KOKKOS_INLINE_FUNCTION double binomial_by_inversion(double m, double p, double u)
    {
        if (m == 1) {
            return u < p ? 1 : 0;
        }
        const double ratio = p / (1 - p);
        // P(0) = (1 - p)^m: by squaring for the fewer than 128 trials of
        // most splits (fourteen multiplications, no exp or log, within some
        // m rounding steps of the exact power), else through logs.
        double term = 1;
        if (m < 128) {
            // Seven squarings whatever m is, each factor picked by m's bit
            // as an index, not by a branch: a loop that ends with m's
            // highest bit, or a test of each bit, is mispredicted on most
            // draws. Factors of 1 leave the product exactly as the shorter
            // loop makes it.
            const unsigned int e = (unsigned int)m;
            double factors[2] = {1.0, 1 - p};
            for (unsigned int bit = 0; bit < 7; ++bit) {
                term *= factors[(e >> bit) & 1u];
                factors[1] *= factors[1];
            }
        }
        else {
            term = Kokkos::Experimental::exp(m * Kokkos::Experimental::log1p(-p));
        }
        // The walk keeps P(k), the distribution function and u each times
        // k!, so that a step is three multiplications and an addition, no
        // division: P(k + 1) (k + 1)! = P(k) k! ratio (m - k). k! stays far
        // below the double range: the walk ends within some 50 steps of a
        // mean below k_exact_draw_below.
        double cdf = term;  // P(0) 0!
        double scaled_u = u;
        double k = 0;
        // The sum can round short of u when u is within rounding of 1: the
        // walk then stops where the terms no longer add anything.
        while (scaled_u > cdf && k < m && term > 1e-17 * cdf) {
            term *= ratio * (m - k);
            k += 1;
            scaled_u *= k;
            cdf = cdf * k + term;
        }
        return k;
    }

    // x rounded to the nearest whole number (halves to even). Below 2^51 in
    // magnitude by adding and taking away 1.5 2^52, which leaves no bits
    // below the units: two additions, where floor(x + 0.5) takes a
    // conversion to an integer and back on processors without a rounding
    // instruction. The two differ only for x exactly halfway. It needs the
    // additions kept as written (no -ffast-math, which would fold them).
    KOKKOS_INLINE_FUNCTION double round_to_whole(double x)
    {
        constexpr double shift = 6755399441055744.0;  // 1.5 2^52
        constexpr double limit = 2251799813685248.0;  // 2^51
        if (x < limit && x > -limit) {
            const double shifted = x + shift;
            return shifted - shift;
        }
        return Kokkos::Experimental::floor(x + 0.5);
    }

    // Successes of m trials of probability p <= 1/2 (m p at least
    // k_exact_draw_below) from the normal number z: the Cornish-Fisher
    // quantile z + g (z^2 - 1) / 6 carries the binomial's skew g, and the
    // width sqrt((v - 1/12) / (1 + g^2 / 18)) makes the variance of the
    // rounded draw the binomial's v (1/12 is what rounding to a whole
    // number adds, Sheppard's correction; g^2 / 18 what the skew term adds).
    // With v >= 5 and g^2 <= 0.2 here, the width is taken to first order,
    // sqrt(v) (1 - 1 / (24 v) - g^2 / 36), within 1e-4 of itself.
    KOKKOS_INLINE_FUNCTION double binomial_by_normal(double m, double p, double z)
    {
        const double mean = m * p;
        const double variance = mean * (1 - p);
        const double inv_variance = 1 / variance;
        const double sd = Kokkos::Experimental::sqrt(variance);
        const double skew = (1 - 2 * p) * sd * inv_variance;
        // Multiplications by the rounded reciprocals: a division by a
        // constant that is not a power of two stays a division.
        constexpr double sixth = 1.0 / 6, one_24th = 1.0 / 24, one_36th = 1.0 / 36;
        const double width = sd * (1 - inv_variance * one_24th - skew * skew * one_36th);
        // mean + width (z + skew (z^2 - 1) / 6) as a quadratic in z whose
        // coefficients do not wait for z.
        const double square_coef = width * skew * sixth;
        const double x = (mean - square_coef) + z * (width + square_coef * z);
        const double k = round_to_whole(x);
        return k < 0 ? 0 : (k > m ? m : k);
    }

    // A binomial draw of m trials (a whole number, any size held exactly by
    // a double) of probability q. deviates gives the draw's random numbers:
    // uniform() in (0, 1) for an exact draw, normal() for the approximation;
    // a draw asks for one of the two.
    template <class Deviates>
    KOKKOS_INLINE_FUNCTION double binomial_draw(double m, double q, const Deviates& deviates)
    {
        if (!(m > 0) || !(q > 0)) {
            return 0;
        }
        if (q >= 1) {
            return m;
        }
        const bool flip = q > 0.5;
        const double p = flip ? 1 - q : q;
        const double k = m * p < k_exact_draw_below ? binomial_by_inversion(m, p, deviates.uniform())
                                                    : binomial_by_normal(m, p, deviates.normal());
        return flip ? m - k : k;
    }

}  // namespace Corvane::Pardrift::detail

#endif
