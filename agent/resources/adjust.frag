#version 120
#extension GL_ARB_texture_rectangle : enable
// The software adjustments in one pass: sharpness, exposure, white balance,
// tint, contrast, saturation and gamma, in that order. With every input at
// 0 and gamma at 0.5 the picture comes out as it went in. It runs over an
// image of the input's size (for the effect) and straight onto the frame,
// zoomed and turned; where the picture's pixels meet the frame's one to one
// the patch reads them unfiltered, elsewhere they are read filtered.
//
// The composition also runs it in two variants, chosen by the inputs' values
// (a software renderer runs every instruction of a program for every pixel,
// branches on uniforms included): UNADJUSTED at the defaults, which reads
// the pixel and writes it back, and UNSHARPENED while sharplevel is 0, which
// leaves out the four neighbours' reads.
uniform sampler2DRect inputImage;
uniform float sharplevel;  // 0 to 1: unsharp mask over the four neighbours
uniform float exposure;    // -1 to 1: two stops down to two stops up
uniform float wblevel;     // -1 to 1: cooler (bluer) to warmer (redder)
uniform float tintlevel;   // -1 to 1: towards magenta to towards green
uniform float Contrast;    // -1 to 1: flat to twice the contrast
uniform float Saturation;  // -1 to 1: grey to twice the saturation
uniform float gamma;       // 0 to 1: darker mid-tones to lighter ones

#define PIXEL(at) texture2DRect(inputImage, at)

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec4 centre = PIXEL(at);
#ifdef UNADJUSTED
    gl_FragColor = centre;
#else
    // Sharpened with premultiplied alpha, then made straight once.
#ifdef UNSHARPENED
    vec4 sharp = centre;
#else
    vec4 around = PIXEL(at + vec2(1.0, 0.0)) + PIXEL(at - vec2(1.0, 0.0)) + PIXEL(at + vec2(0.0, 1.0)) +
                  PIXEL(at - vec2(0.0, 1.0));
    vec4 sharp = centre + 2.0 * sharplevel * (centre - 0.25 * around);
#endif
    vec3 c = sharp.rgb * (centre.a > 0.0 ? 1.0 / centre.a : 0.0);

    c *= exp2(2.0 * exposure) * vec3(1.0 + 0.25 * wblevel, 1.0 + 0.25 * tintlevel, 1.0 - 0.25 * wblevel);
    c = (c - 0.5) * (1.0 + Contrast) + 0.5;
    float luma = dot(c, vec3(0.2126, 0.7152, 0.0722));
    c = clamp(mix(vec3(luma), c, 1.0 + Saturation), 0.0, 1.0);
    // A gamma-like curve through 0 and 1 (Schlick's bias) that needs one
    // division where a power needs a logarithm and an exponential: k = 0
    // leaves the colour alone, k = 3 lifts 0.5 to 0.8, k = -0.75 lowers it to 0.2.
    float k = exp2(4.0 * gamma - 2.0) - 1.0;
    c = c * (k + 1.0) / (k * c + 1.0);

    gl_FragColor = vec4(c * centre.a, centre.a);
#endif
}
