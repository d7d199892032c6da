#version 120
#extension GL_ARB_texture_rectangle : enable
// Black & White: the picture in greys, weighted as a coloured filter on the lens would, with a contrast control.
uniform sampler2DRect inputImage;
uniform int inputFilter;      // 0 none, 1 red (dark skies), 2 green (light foliage), 3 blue (pale skin, dark reds)
uniform float inputContrast;  // -1: half the contrast, 0: as it is, 1: twice the contrast

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    vec3 weights = inputFilter == 1 ? vec3(0.80, 0.18, 0.02)
                 : inputFilter == 2 ? vec3(0.10, 0.82, 0.08)
                 : inputFilter == 3 ? vec3(0.08, 0.27, 0.65)
                 : vec3(0.2126, 0.7152, 0.0722);
    float l = clamp((dot(c, weights) - 0.5) * exp2(inputContrast) + 0.5, 0.0, 1.0);
    gl_FragColor = vec4(vec3(l * p.a), p.a);
}
