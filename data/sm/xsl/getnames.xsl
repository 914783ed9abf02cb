<?xml version="1.0" encoding="UTF-8"?>
<!--
  The install wizard's selection document turned into the package list the confirmation page
  shows. Input: the selection document, root "xml": one "selected" element per chosen file
  (dependency "1": installable, with its "dependent" packages; dependency "0": not installable,
  with rpm's reason as "tip" when there is one), then the cached software inventory.
  Parameter: lang (two letters). Output, root "packages":
    <package file="a.rpm" state="ready|blocked|unmet" reason="..."><dependent file="b.rpm"/>
  An entry without a name (an empty piece of the chosen list) is left out.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>
  <xsl:param name="lang" select="'en'"/>

  <xsl:template match="/">
    <packages lang="{$lang}">
      <xsl:for-each select="/xml/selected[string(@key) != '']">
        <package file="{@key}">
          <xsl:choose>
            <xsl:when test="@dependency = '1'">
              <xsl:attribute name="state">ready</xsl:attribute>
              <xsl:for-each select="dependent[string(@key) != '']">
                <dependent file="{@key}"/>
              </xsl:for-each>
            </xsl:when>
            <xsl:when test="@tip">
              <xsl:attribute name="state">blocked</xsl:attribute>
              <xsl:attribute name="reason"><xsl:value-of select="@tip"/></xsl:attribute>
            </xsl:when>
            <xsl:otherwise>
              <xsl:attribute name="state">unmet</xsl:attribute>
            </xsl:otherwise>
          </xsl:choose>
        </package>
      </xsl:for-each>
    </packages>
  </xsl:template>
</xsl:stylesheet>
